0:00:01.15 0:00:02.00 D Hi
#T100
0:00:03.00 0:00:04.50 JL Left{comment} side\nSecond~word
@500 @600 JR Right
