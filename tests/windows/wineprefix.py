"""A Wine prefix of a test's own inside the build folder: booted once into one
wine session (so the service manager is not restarted between commands),
stopped with that prefix's own wineserver -k, and the helpers the Windows
tests share (wine itself, the service manager's state, the registry)."""
import os
import shutil
import subprocess
import unittest

NAME = "LSSERVER32"


def wine_env(prefix, debug="-all"):
    env = {k: v for k, v in os.environ.items() if not k.startswith("LS_")}
    env.update({"WINEPREFIX": prefix, "WINEDEBUG": debug,
                "WINEDLLOVERRIDES": "mscoree,mshtml="})
    return env


class WinePrefixTest(unittest.TestCase):
    prefix = None  # set by the test class before boot_prefix
    wine_timeout = 120

    @classmethod
    def start_prefix(cls, prefix):
        """Makes the class's prefix (set_up_prefix), its wineserver stopped
        again when that fails."""
        cls.prefix = prefix
        try:
            cls.set_up_prefix()
        except BaseException:
            cls.kill_wineserver()
            raise

    @classmethod
    def set_up_prefix(cls):
        return cls.boot_prefix()

    @classmethod
    def remove_prefix(cls):
        cls.kill_wineserver()
        # LS_KEEP_WINE_PREFIX=1 keeps it to look into after a failure.
        if os.environ.get("LS_KEEP_WINE_PREFIX") != "1":
            shutil.rmtree(cls.prefix, ignore_errors=True)

    @classmethod
    def boot_prefix(cls):
        cls.kill_wineserver()
        shutil.rmtree(cls.prefix, ignore_errors=True)
        env = wine_env(cls.prefix)
        subprocess.run(["wineboot", "-i"], env=env, capture_output=True, check=True, timeout=300)
        subprocess.run(["wineserver", "-w"], env=env, capture_output=True, timeout=120)
        # From here one wine session for the whole test (wineserver -p: kept
        # until -k), so the service manager is not restarted between commands.
        subprocess.run(["wineserver", "-p"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=60)
        # The session's own processes (services.exe, ...) keep the streams of
        # the command that started them: not ours to wait for.
        subprocess.run(["wineboot"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=300)
        return os.path.join(cls.prefix, "drive_c")

    @classmethod
    def kill_wineserver(cls):
        if cls.prefix and os.path.isdir(cls.prefix):
            subprocess.run(["wineserver", "-k"], env=wine_env(cls.prefix), capture_output=True,
                           timeout=60)

    @classmethod
    def wine(cls, *args, debug="-all", check=True, timeout=None):
        r = subprocess.run(["wine", *args], env=wine_env(cls.prefix, debug),
                           capture_output=True, timeout=timeout or cls.wine_timeout)
        if check and r.returncode != 0:
            raise AssertionError("wine %s failed (%d): %s %s" % (
                " ".join(args), r.returncode, r.stdout.decode(errors="replace"),
                r.stderr.decode(errors="replace")))
        return r

    def sc_state(self):
        r = self.wine("sc", "query", NAME, check=False)
        for line in r.stdout.decode(errors="replace").splitlines():
            if "STATE" in line:
                return line.split(":", 1)[1].split()[1]
        return None

    def registry(self, key):
        r = self.wine("reg", "query", "HKLM\\" + key, check=False)
        return r.returncode, r.stdout.decode(errors="replace")
