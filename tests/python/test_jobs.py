"""Long jobs on a worker thread: polling, cancellation, status reports, errors, and the percent of jobs
that report through a progress interface."""

import os
import threading
import time

import pytest


def never():
    return False


class Recorder:
    """A status callback that keeps its calls."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)


def test_a_job_done_before_the_first_poll_reports_once(mx, hooks):
    polls = []
    status = Recorder()
    # The first poll runs at once; a job that has ended by then is still reported exactly once more.
    result = hooks.run_job(lambda: polls.append(1) or False, status, [], 2)
    assert result[0] is False
    assert len(polls) <= 1
    assert status.calls[-1] == (0, 0, True)
    assert all(done is False for *_, done in status.calls[:-1])


@pytest.mark.parametrize("ops, expected", [
    ([("range", 0, 200), ("set", 50, 0)], (25, 50)),
    ([("range", 7, 7), ("set", 3, 0)], (100, 3)),
    ([("range", 10, 20), ("set", 0, 0)], (-100, 0)),
    ([("range", 0, 3), ("set", 1, 0)], (33, 1)),
    ([("set", 10, 0), ("inc", 5, 0), ("inc", 5, 0)], (20, 20)),
    ([("range", 0, 1), ("set", 2**31 - 1, 0)], ((2**31 - 1) * 100, 2**31 - 1)),
])
def test_percent_of_the_last_report(mx, hooks, ops, expected):
    status = Recorder()
    hooks.run_job(never, status, ops + [("sleep", 250, 0)], 1)
    assert status.calls[-1] == expected + (True,)
    # A poll while the job slept saw the same pair, not yet done.
    assert expected + (False,) in status.calls


def test_percent_does_not_overflow(hooks):
    assert hooks.percent(-2**31, 2**31 - 1, 2**31 - 1) == 100
    assert hooks.percent(0, 2**31 - 1, -2**31) == -100
    assert hooks.percent(0, 7, 7) == 100


def test_a_silent_job_reports_zeros_until_done(mx, hooks):
    status = Recorder()
    hooks.run_job(never, status, [("sleep", 450, 0)], 1)
    assert len(status.calls) >= 3
    assert status.calls[:-1] == [(0, 0, False)] * (len(status.calls) - 1)
    assert status.calls[-1] == (0, 0, True)


def test_a_short_job_returns_when_it_ends_not_at_the_next_poll(mx, hooks):
    """The wait between polls ends with the job: a job of 20 ms costs about that, not a poll period of 200 ms."""
    status = Recorder()
    took = []
    for _ in range(5):
        started = time.monotonic()
        hooks.run_job(never, status, [("set", 7, 0), ("sleep", 20, 0)], 1)
        took.append(time.monotonic() - started)
    # Each call took at least a whole period while the wait slept it out; the median of five stays clear of a loaded
    # machine's stalls.
    assert sorted(took)[2] < 0.1, took
    # Still one last report per call, with done True and the job's last status.
    assert [call for call in status.calls if call[2]] == [(7, 7, True)] * 5
    assert status.calls[-1] == (7, 7, True)


def test_a_long_job_is_polled_every_period_while_signals_keep_arriving(run_script):
    """A timer signal every 10 ms interrupts the waiting thread all the time: the polls keep their period (no busy
    loop), the signal's Python handler still runs at every poll while the job runs, and the reports come until the
    end."""
    out = run_script("""
        import signal, time
        import _merixpy as mx, _merixpy_testhooks as hooks
        handled, polls, reports = [], [], []
        signal.signal(signal.SIGALRM, lambda *args: handled.append(time.monotonic()))
        signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
        started = time.monotonic()
        hooks.run_job(lambda: polls.append(time.monotonic()) or False,
                      lambda *args: reports.append((time.monotonic(), args)), [("sleep", 700, 0)], 1)
        ended = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, 0)
        gaps = [b - a for a, b in zip(polls, polls[1:])]
        print(len(polls), round(ended - started, 3), round(min(gaps), 3))
        print(sum(1 for t in handled if t < reports[-1][0]), [args for _, args in reports])
    """).stdout.splitlines()
    count, took, shortest = out[-2].split()
    count, took, shortest = int(count), float(took), float(shortest)
    # Polls at 0, 200, 400 and 600 ms of the 700 ms job; a loaded machine may stretch a period, never shorten it.
    assert 3 <= count <= took / 0.2 + 1, out
    assert shortest >= 0.18, out
    handled, reports = out[-1].split(" ", 1)
    assert int(handled) >= 2, out
    assert reports == repr([(0, 0, False)] * count + [(0, 0, True)]), out


def test_cancel_reaches_the_job_and_the_result(mx, hooks):
    status = Recorder()
    cancelled, abort_seen, *_ = hooks.run_job(lambda: True, status, [("wait_abort", 5000, 0)], 1)
    assert cancelled and abort_seen
    # No report with done False after a true cancellation check; one last report with done True.
    assert status.calls == [(0, 0, True)]


@pytest.mark.parametrize("answer, cancels", [(0, False), (0.0, False), (None, False), (1, True), (True, True)])
def test_truth_of_the_cancellation_check(mx, hooks, answer, cancels):
    assert hooks.run_job(lambda: answer, None, [("wait_abort", 300, 0)], 1)[0] is cancels


def test_job_threads_and_interface_state(mx, hooks):
    cancelled, _, threads, progress, progress_range = hooks.run_job(
        never, None, [("range", 5, 9), ("set", 7, 0), ("inc", 1, 0)], 3)
    assert (cancelled, threads, progress, progress_range) == (False, 3, 8, (5, 9))


def test_an_error_of_the_job_comes_after_the_last_report(mx, hooks):
    status = Recorder()
    with pytest.raises(RuntimeError, match="^job failed$"):
        hooks.run_job(never, status, [("set", 40, 0), ("throw", 0, 0)], 1)
    assert status.calls[-1] == (40, 40, True)


@pytest.mark.parametrize("cancel, ops, error, end", [
    (never, [("set", 40, 0)], None, "Job: 40 %, wall 0:00, done"),
    (never, [("set", 40, 0), ("throw", 0, 0)], RuntimeError, "Job: 40 %, wall 0:00, failed"),
    (lambda: True, [("wait_abort", 5000, 0)], None, "Job: 0 %, wall 0:00, canceled"),
    (lambda: 1 / 0, [("wait_abort", 5000, 0)], ZeroDivisionError, "Job: 0 %, wall 0:00, failed"),
])
def test_the_progress_line_ends_with_how_the_job_ended(mx, hooks, capsys, monkeypatch, cancel, ops, error, end):
    """Only a job that finished says "done": the script's log must not read as if a failed export had finished."""
    monkeypatch.delenv("MERIX_PROGRESS", raising=False)
    capsys.readouterr()
    if error:
        with pytest.raises(error):
            hooks.run_job(cancel, None, ops, 1)
    else:
        hooks.run_job(cancel, None, ops, 1)
    # Into a file or a pipe the line is written once when the job ends (its readings every 5 s are not reached).
    assert capsys.readouterr().err.splitlines() == [end]


def test_a_failing_status_callback_stops_the_job_then_raises(mx, hooks):
    """As a failing cancellation check does; the callback that failed is not called again for the last report."""
    calls = []

    def status(*args):
        calls.append(args)
        raise ValueError("bad callback")

    started = time.monotonic()
    with pytest.raises(ValueError, match="^bad callback$"):
        hooks.run_job(never, status, [("wait_abort", 5000, 0)], 1)
    assert time.monotonic() - started < 4
    assert calls == [(0, 0, False)]
    assert not hooks.gil_released()


def test_a_status_callback_failing_at_the_last_report_raises_after_the_job(mx, hooks):
    def status(percent, progress, done):
        if done:
            raise ValueError("bad last report")

    with pytest.raises(ValueError, match="^bad last report$"):
        hooks.run_job(never, status, [("set", 40, 0)], 1)


def test_a_job_error_wins_over_a_failing_last_report(mx, hooks, capsys):
    def status(percent, progress, done):
        if done:
            raise ValueError("bad last report")

    with pytest.raises(RuntimeError, match="^job failed$"):
        hooks.run_job(never, status, [("throw", 0, 0)], 1)
    assert any(line.startswith("Error: Error when calling status callback:") and "bad last report" in line
               for line in capsys.readouterr().out.splitlines())


@pytest.mark.parametrize("cancel, error, message", [
    (lambda: 1 / 0, ZeroDivisionError, None),
    # An answer that is no truth value is the script's mistake, named as such (a string's truth would stop the job).
    (lambda: [1], TypeError, r"^The cancel check returned \[1\] \(list\); it must return True or False\.$"),
    (lambda: "yes", TypeError, r"^The cancel check returned 'yes' \(str\); it must return True or False\.$"),
])
def test_a_failing_cancellation_check_stops_the_job_then_raises(mx, hooks, cancel, error, message):
    status = Recorder()
    started = time.monotonic()
    with pytest.raises(error, match=message):
        hooks.run_job(cancel, status, [("wait_abort", 5000, 0)], 1)
    # The job was asked to stop (it did not wait its five seconds) and the last report came first.
    assert time.monotonic() - started < 4
    assert status.calls == [(0, 0, True)]
    assert not hooks.gil_released()


def test_ctrl_c_stops_the_job_then_raises(run_script):
    out = run_script("""
        import _thread, threading, time
        import _merixpy as mx, _merixpy_testhooks as hooks
        calls = []
        threading.Timer(0.3, _thread.interrupt_main).start()
        started = time.monotonic()
        try:
            hooks.run_job(lambda: False, lambda *a: calls.append(a), [("wait_abort", 10000, 0)], 1)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - started < 5, calls[-1], hooks.gil_released())
    """).stdout.splitlines()
    assert out[-1] == "interrupted True (0, 0, True) False"


def test_ctrl_c_ends_the_progress_line_as_canceled(run_script):
    result = run_script("""
        import _thread, threading
        import _merixpy as mx, _merixpy_testhooks as hooks
        threading.Timer(0.3, _thread.interrupt_main).start()
        try:
            hooks.run_job(lambda: False, None, [("wait_abort", 10000, 0)], 1)
        except KeyboardInterrupt:
            print("interrupted")
    """, env={"MERIX_PROGRESS": None})
    assert result.stdout.splitlines()[-1] == "interrupted"
    assert result.stderr.splitlines()[-1] == "Job: 0 %, wall 0:00, canceled", result.stderr


def test_other_python_threads_run_while_a_job_waits(mx, hooks):
    seen = []

    def watch():
        for _ in range(20):
            seen.append(hooks.gil_released())
            time.sleep(0.01)

    watcher = threading.Thread(target=watch)
    watcher.start()
    hooks.run_job(never, None, [("sleep", 300, 0)], 1)
    watcher.join()
    assert True in seen
    assert not hooks.gil_released()


def test_log_lines_of_the_job_print_while_it_runs(mx, hooks, capsys):
    hooks.run_job(never, None, [("log", 0, 0)], 1)
    assert "line from the job" in capsys.readouterr().out


def test_two_waiting_threads_keep_the_printer_allowed(mx, hooks, capsys):
    # The shorter wait ends first; the longer job still logs from its worker afterwards.
    short = threading.Thread(target=hooks.run_job, args=(never, None, [("sleep", 50, 0)], 1))
    short.start()
    hooks.run_job(never, None, [("sleep", 400, 0), ("log", 0, 0)], 1)
    short.join()
    assert "line from the job" in capsys.readouterr().out


def os_threads():
    return {int(t) for t in os.listdir("/proc/self/task")}


def test_one_thread_team_serves_the_script_thread_and_every_job(mx, hooks):
    # The script's thread builds with a team of its own; each job then opens regions of the same size.
    hooks.log_from_threads(6)
    built = len(os_threads())
    peaks = []
    during = []

    def run_watched():
        seen = []
        done = threading.Event()

        def watch():
            while not done.is_set():
                seen.append(os_threads() - {threading.get_native_id()})
                time.sleep(0.01)

        watcher = threading.Thread(target=watch)
        watcher.start()
        assert hooks.run_job(never, None, [("region", 6, 0), ("sleep", 300, 0)], 6)[2] == 6
        done.set()
        watcher.join()
        peaks.append(max(len(s) for s in seen))
        during.append(seen[len(seen) // 2])

    run_watched()
    run_watched()
    # Only the job thread is new: the script thread's idle team ended before the job's began.
    assert peaks[0] <= built + 1, (built, peaks)
    # The second job ran on the same thread with the same team.
    assert during[1] == during[0]
