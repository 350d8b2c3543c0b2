@30 @60 D One
@45 @90 D Two
