#pragma once

// How the OpenMP threads wait between parallel regions, as the process was started. With passive waiting they
// sleep as soon as a region ends, so every region starts by waking them and ends by waking the calling thread;
// on a virtual machine one wake-up costs tens of microseconds, more than the whole work of a small region.
// Callers with little work use this to run it on the calling thread instead of starting a team.

namespace Merix::Core::OMP {

/// True when threads sleep between regions, judged from the two settings the OpenMP run time reads: a spin count
/// ("GOMP_SPINCOUNT") decides when given, 0 meaning sleep at once; otherwise the wait policy ("OMP_WAIT_POLICY")
/// "passive", in any case and with surrounding blanks. Null stands for an unset variable; an unset or other
/// policy spins first.
bool threadsSleepBetweenRegions(const char* waitPolicy, const char* spinCount);

/// threadsSleepBetweenRegions for this process's environment, read once.
bool teamSleepsBetweenRegions();

/// True when an idle team's threads spin for longer than a pause between two jobs (more than 10 million turns,
/// tenths of a second and more, before they sleep): an active wait policy ("OMP_WAIT_POLICY") without a spin
/// count, or a spin count ("GOMP_SPINCOUNT", with the run time's k, M, G and T multipliers) of "infinite" or
/// above that. The run time's default spins for a few milliseconds only.
bool threadsSpinLongWhenIdle(const char* waitPolicy, const char* spinCount);

/// threadsSpinLongWhenIdle for this process's environment, read once.
bool idleTeamsSpinLong();

} // namespace Merix::Core::OMP
