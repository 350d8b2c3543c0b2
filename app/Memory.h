// How much of the memory it freed the app keeps. Every open starts decoder
// threads of its own, and the allocator gives each thread an arena that by
// default keeps the largest blocks it ever freed (pictures of a 4K file): on
// the file list the app would hold more after every large file.
#pragma once

// At start-up, before the players' threads: picture-sized blocks are mapped
// on their own and go back to the system when freed, and so does free memory
// at the end of a heap beyond a little.
void LimitFreedMemoryKept();
// After a file is closed: what lies free inside the heaps goes back too.
void ReturnFreedMemory();
