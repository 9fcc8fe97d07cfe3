"""Shared fixtures: a private log directory, captured log records, files on
disk, fresh interpreters for start-up behaviour, reading as a user bound by
file modes, and a process of their own for tests that fork."""

import ctypes
import functools
import os
import pickle
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import warnings

import pytest

# The module adds its log sink when first imported; keep it out of the
# user's own log directory.
LOG_BASE_DIR = tempfile.mkdtemp(prefix="tolvek-test-log-")
os.environ["TOLVEK_OUTPUT_BASE_DIR"] = LOG_BASE_DIR

import tolvek_yaml  # noqa: E402  (after the environment is set)
from loguru import logger  # noqa: E402


@pytest.fixture
def warnings_logged():
    """Messages of the WARNING records logged while the test runs."""
    messages = []
    handler = logger.add(
        lambda message: messages.append(message.record["message"]),
        level="WARNING",
        format="{message}",
    )
    yield messages
    logger.remove(handler)


@pytest.fixture
def write(tmp_path):
    """write("dir/a.yaml", text) creates the file below tmp_path and returns its path."""

    def write_file(relative, text=""):
        path = tmp_path / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
        return str(path)

    return write_file


def child_environment(env=None):
    """This process's environment for a child that may run in another
    folder: the module path made absolute, then `env` on top."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(
        os.path.abspath(entry) for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep) if entry
    )
    full_env.update(env or {})
    return full_env


@pytest.fixture
def run_child(tmp_path):
    """run_child(*argv, env=..., cwd=..., program=...) runs the interpreter
    (or another program) with argv in a fresh process with the test's module
    path and a private log directory; returns the completed process (text
    output captured)."""

    def run(*argv, env=None, cwd=None, program=sys.executable):
        return subprocess.run(
            [program, *argv],
            env=child_environment({"TOLVEK_OUTPUT_BASE_DIR": str(tmp_path / "out"), **(env or {})}),
            cwd=cwd or tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
        )

    return run


@pytest.fixture
def run_python(run_child):
    """Runs code in a fresh interpreter with the test's module path; returns
    the completed process (text output captured)."""

    def run(code, env=None, cwd=None):
        return run_child("-c", textwrap.dedent(code), env=env, cwd=cwd)

    return run


def run_command(args, cwd, env, check=True):
    """Runs a command to its end, its output kept as text; with `check`, a
    non-zero exit fails the test, showing both outputs."""
    result = subprocess.run(
        [str(arg) for arg in args], cwd=cwd, env=env, capture_output=True, text=True, timeout=900
    )
    if check:
        assert result.returncode == 0, f"{args} failed:\n{result.stdout}\n{result.stderr}"
    return result


# ---- reading as a user bound by file modes ----------------------------------------

# Root opens any file whatever its mode through two capabilities; without
# them it is bound by the mode bits as any user is.  Giving those two up is
# enough, where becoming another user would not be: the interpreter may live
# where only root reaches (under /root).  Linux keeps capabilities per thread,
# so a thread or a forked child can give them up and the test process keeps
# its own.
FILE_CAPABILITIES = (1 << 1) | (1 << 2)  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
CAPABILITY_VERSION_3 = 0x20080522


class CapabilityHeader(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]


class CapabilitySets(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                ("inheritable", ctypes.c_uint32)]


def effective_capabilities():
    """The calling thread's effective capabilities, None where the system
    does not tell."""
    try:
        with open(f"/proc/self/task/{threading.get_native_id()}/status") as status:
            for line in status:
                if line.startswith("CapEff:"):
                    return int(line.split()[1], 16)
    except OSError:
        pass
    return None


def give_up_file_privileges():
    """From here on the calling thread (and a child it forks) opens files
    only as their mode allows.  Raises OSError where it cannot."""
    capabilities = effective_capabilities()
    if capabilities is None:
        if os.geteuid() == 0:
            raise OSError("root, and the system tells of no capabilities to give up")
        return
    if not capabilities & FILE_CAPABILITIES:
        return
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        capget, capset = libc.capget, libc.capset
    except (OSError, AttributeError) as exc:
        raise OSError(f"no capget/capset: {exc}") from None
    header = CapabilityHeader(CAPABILITY_VERSION_3, 0)  # pid 0: this thread
    sets = (CapabilitySets * 2)()
    if capget(ctypes.byref(header), sets) != 0:
        raise OSError(ctypes.get_errno(), "capget")
    for name in ("effective", "permitted", "inheritable"):  # permitted: for good
        setattr(sets[0], name, getattr(sets[0], name) & ~FILE_CAPABILITIES)
    if capset(ctypes.byref(header), sets) != 0:
        raise OSError(ctypes.get_errno(), "capset")
    if effective_capabilities() & FILE_CAPABILITIES:
        raise OSError("the capabilities are still there after capset")


def as_unprivileged(function):
    """Calls function() on a thread of its own that gave up root's file
    access; returns its result or raises its exception."""
    result = {}

    def run():
        try:
            give_up_file_privileges()
            result["value"] = function()
        except BaseException as exc:  # noqa: B036  (handed to the caller)
            result["error"] = exc

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


@functools.cache
def unprivileged_skip_reason():
    """Why this process cannot read as a user bound by file modes, or None."""
    try:
        as_unprivileged(lambda: None)
    except OSError as exc:
        return f"cannot give up root's access to files whatever their mode: {exc}"
    return None


@pytest.fixture
def unprivileged():
    """unprivileged(function): function() called as a user bound by file
    modes (see as_unprivileged)."""
    reason = unprivileged_skip_reason()
    if reason:
        pytest.skip(reason)
    return as_unprivileged


# ---- tests that fork --------------------------------------------------------------

# A process with other threads must not fork: another thread may hold a lock
# that the child then waits on for ever (3.12 and later warn of it).
# pytest-xdist's workers have such threads.  There, the tests of a file marked
# `forks` go to a fresh interpreter that runs them in a pytest session of its
# own, with one thread, and their reports come back to be told as if they had
# run here.  The runner keeps the file's module-wide state from test to test,
# as this process would.
FORK_RUNNER_FDS = "TOLVEK_TEST_FORK_RUNNER_FDS"
fork_runners_key = pytest.StashKey[dict]()
serving_key = pytest.StashKey[str]()


def pytest_configure(config):
    config.addinivalue_line("markers", "forks: the test forks, so it runs in a process with no other thread")
    config.stash[fork_runners_key] = {}
    # in the runner: the pipes to its requester, kept from the tests' children
    config.stash[serving_key] = os.environ.pop(FORK_RUNNER_FDS, "")


def other_threads():
    try:
        return len(os.listdir("/proc/self/task")) > 1
    except OSError:
        return threading.active_count() > 1


class ForkRunner:
    """A fresh interpreter running the tests of `path` on request."""

    def __init__(self, config, path):
        self.config, self.path, self.dead = config, path, False
        self.basetemp = tempfile.mkdtemp(prefix="tolvek-test-forks-")
        self.log = open(os.path.join(self.basetemp, "runner.log"), "w+b")  # noqa: SIM115
        requests, self.requests = os.pipe()
        self.replies, replies = os.pipe()
        option = config.option
        argv = ["-m", "pytest", "-p", "no:xdist", "-p", "no:cacheprovider", "-q",
                "--rootdir", str(config.rootpath), "--basetemp", os.path.join(self.basetemp, "tmp"),
                f"--tb={option.tbstyle}", *(["-l"] if option.showlocals else []),
                *["-v"] * max(option.verbose, 0), f"--import-mode={option.importmode}"]
        for flag, values in (("-W", option.pythonwarnings), ("-o", option.override_ini)):
            for value in values or ():
                argv += [flag, value]
        if config.inipath:
            argv += ["-c", str(config.inipath)]
        self.process = subprocess.Popen(
            [sys.executable, *argv, str(path)],
            env=child_environment({FORK_RUNNER_FDS: f"{requests},{replies}"}),
            cwd=config.invocation_params.dir, pass_fds=(requests, replies),
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
        )
        os.close(requests)
        os.close(replies)
        self.requests, self.replies = os.fdopen(self.requests, "wb"), os.fdopen(self.replies, "rb")

    def run(self, item, nextitem):
        """The serialized reports and the warnings of running item there
        (nextitem tells what it may keep set up), or why it could not."""
        try:
            pickle.dump((item.nodeid, nextitem and nextitem.nodeid), self.requests)
            self.requests.flush()
            return pickle.load(self.replies)
        except (OSError, EOFError, pickle.UnpicklingError):
            self.log.seek(0)
            output = self.log.read()[-4000:].decode(errors="replace")
            status = self.close()
            how = f"by {signal_name(-status)}" if status < 0 else f"with status {status}"
            return f"the runner of this file's tests died {how}; its output ends:\n{output}"

    def close(self):
        for pipe in (self.requests, self.replies):
            try:
                pipe.close()
            except OSError:
                pass
        try:
            status = self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self.log.close()
        shutil.rmtree(self.basetemp, ignore_errors=True)
        self.dead = True
        return status


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    config = item.config
    if item.get_closest_marker("forks") is None or config.stash[serving_key] or not other_threads():
        return None
    runners = config.stash[fork_runners_key]
    if item.path not in runners or runners[item.path].dead:  # a dead one's test failed
        runners[item.path] = ForkRunner(config, item.path)
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    answer = runners[item.path].run(item, nextitem)
    if isinstance(answer, str):
        call = pytest.CallInfo.from_call(lambda: pytest.fail(answer, pytrace=False), "call")
        reports = [pytest.TestReport.from_item_and_call(item, call)]
    else:
        serialized, warned = answer
        for kwargs in warned:
            config.hook.pytest_warning_recorded.call_historic(
                kwargs={**kwargs, "warning_message": warnings.WarningMessage(**kwargs["warning_message"])}
            )
        reports = [config.hook.pytest_report_from_serializable(config=config, data=data) for data in serialized]
    for report in reports:
        item.ihook.pytest_runtest_logreport(report=report)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True


def pytest_sessionfinish(session):
    for runner in session.config.stash[fork_runners_key].values():
        if not runner.dead:
            runner.close()
    session.config.stash[fork_runners_key].clear()


class ForkRunnerService:
    """The runner's side: runs each requested test, sends back its reports
    and warnings."""

    def __init__(self, session):
        self.session, self.reports, self.warnings = session, [], []

    def pytest_runtest_logreport(self, report):
        config = self.session.config
        self.reports.append(config.hook.pytest_report_to_serializable(config=config, report=report))

    def pytest_warning_recorded(self, warning_message, when, nodeid, location):
        message = warning_message.message
        try:
            pickle.dumps(message)
        except Exception:
            message = UserWarning(str(message))
        self.warnings.append({
            "warning_message": {"message": message, "category": type(message),
                                "filename": warning_message.filename, "lineno": warning_message.lineno},
            "when": when, "nodeid": nodeid, "location": location,
        })

    def serve(self, requests, replies):
        items = {item.nodeid: item for item in self.session.items}
        self.warnings = []  # collection's, replayed on registering: told there already
        while True:
            try:
                nodeid, next_nodeid = pickle.load(requests)
            except EOFError:
                return
            item = items.get(nodeid)
            if item is None:
                answer = f"the runner did not collect {nodeid}"
            else:
                item.ihook.pytest_runtest_protocol(item=item, nextitem=items.get(next_nodeid))
                answer = (self.reports, self.warnings)
            pickle.dump(answer, replies)
            replies.flush()
            self.reports, self.warnings = [], []


def pytest_runtestloop(session):
    fds = session.config.stash[serving_key]
    if not fds or session.config.option.collectonly:
        return None
    requests, replies = (int(fd) for fd in fds.split(","))
    for fd in (requests, replies):
        os.set_inheritable(fd, False)
    service = ForkRunnerService(session)
    session.config.pluginmanager.register(service)
    with os.fdopen(requests, "rb") as requests, os.fdopen(replies, "wb") as replies:
        service.serve(requests, replies)
    return True
