#pragma once
// Work that may take its time (a check or a copy of the whole database) runs on a thread that
// gives way to the rest, at a low CPU and disk priority that still moves on when the machine is
// busy all the time.

namespace quorlen::platform {

// Lowers the calling thread's CPU and disk priority; other threads keep theirs. Best effort: where the system refuses, the thread goes on at its old priority.
void make_this_thread_background();

}  // namespace quorlen::platform
