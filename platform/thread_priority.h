// Work that may wait for idle cores: the calling thread gives way to every other thread.
// Thread: affects only the thread that calls it.
#pragma once

// Puts the calling thread in the idle scheduling class (SCHED_IDLE): it runs only on cores
// nothing else wants. False when the system refuses; the thread then runs as before.
bool RunWhenIdle();
