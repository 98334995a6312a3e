"""The session log where it cannot be written, as a script meets it: a full disk, a file size limit or a read-only
folder keeps the last clean session's copy as it was and says once on standard error that the log is not written and
why; a log folder that cannot be made says what is in the way; a forked child that writes nothing leaves no file."""

import os
import re
import resource
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import script_env

CLEAN = "previous clean session"
LAST = "Merix_LastSessionWithoutErrors.log.htm"

SESSION = """
    import _merixpy as mx
    mx.prepare_core()
    mx.bootstrap_core()
    mx.set_log_dir({logs!r})
    scene = mx.new_scene().current_scene()
    scene.create_object("Merix Solver", "Liquid")
    print("log:", mx.get_logfile_path(), flush=True)
"""


def namespaces_available():
    return shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "-rm", "sh", "-c", "mount -t tmpfs -o ro none /tmp"], capture_output=True).returncode == 0


def limit_file_size():
    # No file of the script may grow: the log's file is made, and no entry reaches it. Python ignores SIGXFSZ.
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))


# (label, the shell lines that make the log folder "$1" what it is, whether they need a mount namespace, a function run
# in the script's process before it starts, the system's reason)
FOLDERS = [
    ("file size limit", "", False, limit_file_size, "File too large"),
    ("full file system",
     'mount -t tmpfs -o size=64k none "$1" && cp "$2" "$1/' + LAST + '" && '
     '(dd if=/dev/zero of="$1/filler" bs=4096 2>/dev/null; true)', True, None, "No space left on device"),
    ("read-only file system",
     'mount -t tmpfs -o size=64k none "$1" && cp "$2" "$1/' + LAST + '" && mount -o remount,ro "$1"', True, None,
     "Read-only file system"),
]


@pytest.mark.parametrize("label, prepare, namespace, before, reason", FOLDERS, ids=[f[0] for f in FOLDERS])
def test_a_log_that_cannot_be_written_keeps_the_last_clean_copy_and_says_so_once(
        tmp_path, label, prepare, namespace, before, reason):
    if namespace and not namespaces_available():
        pytest.skip("needs user and mount namespaces (unshare -rm)")
    logs = tmp_path / "logs"
    logs.mkdir()
    clean = tmp_path / "clean.htm"
    clean.write_text(CLEAN)
    if not namespace:
        shutil.copy(clean, logs / LAST)
    home = tmp_path / "home"
    (home / "config").mkdir(parents=True)
    code = textwrap.dedent(SESSION.format(logs=str(logs)))
    # The folder is looked at where the script ran: a namespace's mount goes with it.
    shell = (prepare + " && " if prepare else "") + '"$3" -c "$4"; echo "== listing"; ls -A "$1"; ' \
        'echo "== last"; cat "$1/' + LAST + '"; echo'
    command = ["sh", "-c", shell, "sh", str(logs), str(clean), sys.executable, code]
    if namespace:
        command = ["unshare", "-rm"] + command
    result = subprocess.run(command, env=script_env(home), cwd=tmp_path, capture_output=True, text=True, timeout=120,
                            preexec_fn=before)
    out, err = result.stdout, result.stderr
    script, listing = out.split("== listing\n", 1)
    listing, last = listing.split("== last\n", 1)
    told = re.findall(r'^The session log "(.*)" is not written: (.*)$', err, re.MULTILINE)
    assert len(told) == 1, err
    assert os.path.dirname(told[0][0]) == str(logs) and told[0][1] == reason + ".", told
    # The clean copy of the last session stayed, and no empty session file is left beside it.
    assert last.strip() == CLEAN, (listing, last)
    assert [name for name in listing.split() if name.endswith(".log.htm")] == [LAST], listing
    # The script still printed the engine's lines, and was named no file for its log: the empty one is gone.
    assert "Detected" in script + err and "log: None" in script, script


FORKED = """
    import os, sys, _merixpy as mx
    mx.prepare_core()
    mx.bootstrap_core()
    mx.set_log_dir({logs!r})
    manager = mx.new_scene()
    print("parent:", mx.get_logfile_path(), flush=True)
    for way in ("exit", "_exit"):
        pid = os.fork()
        if pid == 0:
            print("child:", mx.get_logfile_path(), flush=True)
            if way == "_exit":
                os._exit(0)
            sys.exit(0)
        os.waitpid(pid, 0)
    print("files:", sorted(os.listdir({logs!r})), flush=True)
"""


def test_a_forked_child_that_only_asks_for_its_log_leaves_no_file(run_script, tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    out = run_script(FORKED.format(logs=str(logs))).stdout.splitlines()
    [parent] = [line.split(" ", 1)[1] for line in out if line.startswith("parent: ")]
    assert os.path.dirname(parent) == str(logs)
    # The child has no session file of its own until it writes an entry; the parent's is its parent's.
    assert [line for line in out if line.startswith("child: ")] == ["child: None", "child: None"]
    [files] = [line for line in out if line.startswith("files: ")]
    assert files == f"files: {[os.path.basename(parent)]}", files


def test_a_log_folder_that_cannot_be_made_says_what_is_in_its_way(run_script, tmp_path):
    config = tmp_path / "config"
    (config / "Calvento").mkdir(parents=True)
    (config / "Calvento" / "Logs").write_text("a file where the folder belongs")
    result = run_script("""
        import _merixpy as mx
        mx.prepare_core()
        mx.bootstrap_core()
        print("log:", mx.get_logfile_path())
    """, env={"XDG_CONFIG_HOME": str(config)})
    text = result.stdout + result.stderr
    assert (f"Could not create log directory with path ' \"{config}/Calvento/Logs\" ': a regular file is in its place, "
            "not a folder. Logs will not be written until the directory is created.") in text, text
    assert "Parent directory must exist" not in text
    assert "log: None" in result.stdout


@pytest.mark.skipif(not namespaces_available(), reason="needs user and mount namespaces (unshare -rm)")
@pytest.mark.parametrize("calvento", [True, False], ids=["Calvento there", "no Calvento yet"])
def test_a_log_folder_whose_parent_cannot_be_written_names_the_level_and_the_reason(tmp_path, calvento):
    """Read-only also for root: the folder bind-mounted onto itself read-only, in a namespace of the script's own. The
    configuration folder without "Calvento" is a fresh account's read-only home."""
    config = tmp_path / "config"
    read_only = config / "Calvento" if calvento else config
    read_only.mkdir(parents=True)
    home = tmp_path / "home"
    (home / "config").mkdir(parents=True)
    code = textwrap.dedent("""
        import _merixpy as mx
        mx.prepare_core()
        mx.bootstrap_core()
        print("log:", mx.get_logfile_path())
    """)
    mount = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$2" -c "$3"'
    result = subprocess.run(["unshare", "-rm", "sh", "-c", mount, "sh", str(read_only), sys.executable, code],
                            env=dict(script_env(home), XDG_CONFIG_HOME=str(config)), cwd=tmp_path,
                            capture_output=True, text=True, timeout=120)
    text = result.stdout + result.stderr
    reason = ("Read-only file system" if calvento
              else f'"{config}/Calvento" cannot be made: Read-only file system')
    assert (f"Could not create log directory with path ' \"{config}/Calvento/Logs\" ': {reason}. Logs "
            "will not be written until the directory is created.") in text, text
    unwritten = "its folder cannot be made: Read-only file system" if calvento else reason
    assert re.search(r'^The session log "' + re.escape(str(config)) + r'/Calvento/Logs/Merix_Session_[^"]*" is not '
                     r"written: " + re.escape(unwritten) + r"\.$", result.stderr, re.M), result.stderr
    assert "Parent directory must exist" not in text
    assert result.returncode == 0 and "log: None" in result.stdout, text
