#pragma once
// Asks the scheduler to let the calling thread in promptly when it wakes.
//
// The threads an arrival passes through sleep most of the time and run for microseconds when
// woken. The fair scheduler lets a running thread finish its time slice (about 3 ms) before a
// woken one of the same weight gets the processor; a thread that asks for a short slice gets an
// earlier deadline and is let in at once. Its share of the processor, policy and nice value do
// not change, and a program or thread it starts (at a nice value of 0 or more) gets the default
// slice back. Kernels
// without the request (before 6.12) ignore it; nothing depends on it but latency.
void qpiThreadPreferPromptWake();
