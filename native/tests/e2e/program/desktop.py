"""A private desktop for end-to-end tests: Xvfb, a D-Bus session, an unlocked keyring and
folders of its own, optionally a window manager and panels, and the real program started in it."""

import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PROGRAM = os.environ.get("TESSALINE_PROGRAM", "")
IDENTIFIER = "com.morvenhal.tessaline.desktop.lite"
SERVICE = "Tessaline Desktop Lite"
ACCOUNT = "activation-session"
TARGET = "activation-session.Tessaline Desktop Lite"
ARTIFACTS = os.environ.get("TESSALINE_ARTIFACTS", tempfile.gettempdir())


def wait_for(predicate, timeout=15.0, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


HERE = os.path.dirname(os.path.abspath(__file__))

# The window managers a classroom may run, as the tests start them. No compositor but in
# "xfwm4-composited": screenshots of the root window show what the screen shows either way.
WINDOW_MANAGERS = {
    "openbox": ["openbox", "--sm-disable"],
    "xfwm4": ["xfwm4", "--compositor=off", "--sm-client-disable"],
    "xfwm4-composited": ["xfwm4", "--compositor=on", "--sm-client-disable"],
}


class Desktop:
    def __init__(self, width=1280, height=800, wm=None, struts=(), backdrop=None):
        """`backdrop`: a colour (r, g, b) the desktop shows under every window, else the root's."""
        self.width = width
        self.height = height
        self.wm = wm
        self.struts = list(struts)
        self.backdrop = backdrop
        self.processes = []
        self.programs = []

    # ------------------------------------------------------------ session
    def start(self):
        self.root = tempfile.mkdtemp(prefix="tessaline-e2e-")
        home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": runtime,
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
        }
        for name in ("SSL_CERT_FILE",):
            if name in os.environ:
                self.env[name] = os.environ[name]

        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{self.width}x{self.height}x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.processes.append(xvfb)
        with os.fdopen(read_fd) as pipe:
            display = pipe.readline().strip()
        if not display:
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + display

        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env, text=True)
        self.processes.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        bus.stdout.close()

        # No display for the keyring: an unlock prompt would wait forever.
        keyring_env = {k: v for k, v in self.env.items() if k != "DISPLAY"}
        keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=keyring_env)
        keyring.stdin.write(b"tessaline-test")
        keyring.stdin.close()
        self.processes.append(keyring)
        subprocess.run(["gdbus", "wait", "--session", "--timeout", "30", "org.freedesktop.secrets"],
                       env=self.env, check=True)

        if self.wm:
            self.processes.append(subprocess.Popen(WINDOW_MANAGERS[self.wm], env=self.env, stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL))
            wait_for(lambda: "window id" in self.xprop("-root", "_NET_SUPPORTING_WM_CHECK"), timeout=60,
                     what=f"{self.wm} managing the screen")
        if self.backdrop:
            colour = "%02X%02X%02X" % tuple(self.backdrop)
            backdrop = subprocess.Popen([sys.executable, os.path.join(HERE, "backdrop.py"), colour],
                                        env=self.env, stdout=subprocess.PIPE, text=True)
            self.processes.append(backdrop)
            ready = backdrop.stdout.readline().strip()
            backdrop.stdout.close()
            if ready != "ready":
                raise RuntimeError("the backdrop did not start")
            wait_for(lambda: tuple(self.backdrop) == self.pixel(self.width // 2, self.height // 2),
                     what="the backdrop shown")
        if self.struts:
            panel = subprocess.Popen([sys.executable, os.path.join(HERE, "strut.py"),
                                      *[f"{side}:{size}" for side, size in self.struts]],
                                     env=self.env, stdout=subprocess.PIPE, text=True)
            self.processes.append(panel)
            if panel.stdout.readline().strip() != "ready":
                raise RuntimeError("the panel did not start")
            if self.wm:
                expected = self.expected_work_area()
                wait_for(lambda: self.work_area() == expected, what=f"the work area {expected}")
        return self

    def expected_work_area(self):
        """(x, y, width, height) of the screen less the panels."""
        size = {side: size for side, size in self.struts}
        x, y = size.get("left", 0), size.get("top", 0)
        return (x, y, self.width - x - size.get("right", 0), self.height - y - size.get("bottom", 0))

    def work_area(self):
        """The work area the window manager publishes, or None."""
        out = self.xprop("-root", "_NET_WORKAREA")
        if "=" not in out:
            return None
        values = [int(v) for v in out.split("=")[1].split(",")[:4]]
        return tuple(values)

    def stop(self):
        for p in self.programs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for p in reversed(self.processes):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    # ------------------------------------------------------------ program
    def start_program(self, extra_env=None, program=None, wrapper=()):
        """`wrapper`: a command prefix the program runs under (a private /etc/hosts, say)."""
        env = dict(self.env)
        env.update(extra_env or {})
        with open(os.path.join(self.root, f"program-{len(self.programs)}.log"), "w") as log:
            p = subprocess.Popen([*wrapper, program or PROGRAM], env=env, stdout=log, stderr=subprocess.STDOUT)
        self.programs.append(p)
        return p

    def run_program(self, timeout=20, program=None, args=(), cwd=None):
        return subprocess.run([program or PROGRAM, *args], env=self.env, timeout=timeout, cwd=cwd,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def program_log(self, index=0):
        with open(os.path.join(self.root, f"program-{index}.log")) as f:
            return f.read()

    # ------------------------------------------------------------ X11
    def x(self, *args, check=True):
        return subprocess.run(list(args), env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, check=check).stdout

    def find_window(self, name, timeout=20.0):
        def search():
            out = self.x("xdotool", "search", "--onlyvisible", "--name", name, check=False).split()
            return out[0] if out else None
        return wait_for(search, timeout, what=f"a visible window named {name!r}")

    def window_absent(self, name):
        return not self.x("xdotool", "search", "--onlyvisible", "--name", name, check=False).split()

    def geometry(self, window):
        values = {}
        for line in self.x("xdotool", "getwindowgeometry", "--shell", window).splitlines():
            key, _, value = line.partition("=")
            values[key] = int(value)
        return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]

    def wait_geometry(self, window, predicate, timeout=10.0, what="geometry"):
        return wait_for(lambda: (lambda g: g if predicate(g) else None)(self.geometry(window)), timeout, what=what)

    def request_close(self, window):
        """What a window manager's close button does: a WM_DELETE_WINDOW message to the window."""
        x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

        display = x11.XOpenDisplay(self.env["DISPLAY"].encode())
        try:
            event = ClientMessage()
            event.type = 33  # ClientMessage
            event.window = int(window)
            event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.format = 32
            event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            event.data[1] = 0  # CurrentTime
            x11.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
            x11.XFlush(display)
        finally:
            x11.XCloseDisplay(display)

    def is_mapped(self, window):
        return "IsViewable" in self.x("xwininfo", "-id", window, check=False)

    def xprop(self, window, prop):
        if window == "-root":
            return self.x("xprop", "-root", prop, check=False)
        return self.x("xprop", "-id", window, prop, check=False)

    def stacking(self):
        """The managed windows bottom to top, as the window manager lists them."""
        out = self.xprop("-root", "_NET_CLIENT_LIST_STACKING")
        if "#" not in out:
            return []
        return [int(w, 16) for w in out.split("#")[1].replace(",", " ").split()]

    def above(self, upper, lower):
        order = self.stacking()
        return int(upper) in order and int(lower) in order and order.index(int(upper)) > order.index(int(lower))

    def rss_kib(self, process):
        """Resident memory of a process, KiB (0 once it is gone)."""
        try:
            with open(f"/proc/{process.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def pointer_to(self, x, y):
        # --sync waits for the pointer to move, which it never does when it is there already
        # (xdotool gives up after 15 s).
        here = self.x("xdotool", "getmouselocation", "--shell")
        if f"X={x}\nY={y}\n" not in here:
            self.x("xdotool", "mousemove", "--sync", str(x), str(y))

    def click(self, x, y, button=1):
        self.pointer_to(x, y)
        self.x("xdotool", "click", str(button))

    def drag(self, start, end, steps=10):
        self.pointer_to(*start)
        self.x("xdotool", "mousedown", "1")
        for i in range(1, steps + 1):
            x = start[0] + (end[0] - start[0]) * i // steps
            y = start[1] + (end[1] - start[1]) * i // steps
            self.x("xdotool", "mousemove", "--sync", str(x), str(y))
            time.sleep(0.02)
        self.x("xdotool", "mouseup", "1")

    def quick_drag(self, start, end, steps=20, step_ms=5):
        """A fast hand's drag: the moves `step_ms` apart in one xdotool run, the release at `end`."""
        self.pointer_to(*start)
        chain = ["mousedown", "1"]
        for i in range(1, steps + 1):
            x = start[0] + (end[0] - start[0]) * i // steps
            y = start[1] + (end[1] - start[1]) * i // steps
            chain += ["sleep", str(step_ms / 1000), "mousemove", str(x), str(y)]
        self.x("xdotool", *chain, "sleep", str(step_ms / 1000), "mouseup", "1")

    def type_text(self, text):
        self.x("xdotool", "type", "--delay", "20", text)

    def key(self, name):
        self.x("xdotool", "key", name)

    def screenshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        self.x("import", "-window", "root", path)
        return path

    def region(self, x, y, w, h):
        """Every pixel of a rectangle of the screen, as (r, g, b), in one capture."""
        out = self.x("import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", "txt:-")
        colours = []
        for line in out.splitlines():
            if "#" in line and not line.startswith("#"):
                hex_part = line.split("#")[1][:6]
                colours.append(tuple(int(hex_part[i:i + 2], 16) for i in (0, 2, 4)))
        return colours

    def wait_panel_drawn(self, panel, timeout=20.0):
        """Until the sign-in panel's page has drawn its teal button (a loaded machine is slow)."""
        x, y, _, _ = panel
        teal = (0x17, 0x6E, 0x65)
        wait_for(lambda: any(all(abs(a - b) <= 24 for a, b in zip(c, teal)) for c in self.region(x + 171, y + 200, 1, 100)),
                 timeout, what="the panel drawn")
        time.sleep(0.3)

    def pixel(self, x, y):
        out = self.x("import", "-window", "root", "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-")
        # "0,0: (23,110,101)  #176E65  srgb(23,110,101)"
        line = out.strip().splitlines()[-1]
        hex_part = line.split("#")[1][:6]
        return tuple(int(hex_part[i:i + 2], 16) for i in (0, 2, 4))

    @property
    def guard_paths(self):
        """The single-instance guard's lock file and socket."""
        base = os.path.join(self.env["XDG_RUNTIME_DIR"], IDENTIFIER)
        return base + ".lock", base + ".sock"

    # ------------------------------------------------------------ store and keyring
    @property
    def store_path(self):
        return os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER, "desktop.json")

    def read_store(self):
        with open(self.store_path, encoding="utf-8") as f:
            return json.load(f)

    def write_store(self, content):
        os.makedirs(os.path.dirname(self.store_path), exist_ok=True)
        with open(self.store_path, "w", encoding="utf-8") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))

    def store_cookie(self, cookie):
        subprocess.run(["secret-tool", "store", "--label", TARGET, "service", SERVICE, "account", ACCOUNT,
                        "target", TARGET], input=cookie.encode("utf-16-le"), env=self.env, check=True)

    def lookup_cookie(self):
        out = subprocess.run(["secret-tool", "lookup", "service", SERVICE, "account", ACCOUNT], env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if out.returncode != 0:
            return None
        return out.stdout.decode("utf-16-le")
