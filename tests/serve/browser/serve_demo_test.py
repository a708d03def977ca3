#!/usr/bin/python3
"""kestry serve --demo in headless Chromium: the demo board's page with no session anywhere and
nothing asked of any host, its names as the text they are, the calendar of 2026, and new stars
coming in without a reload as the server's clock moves on.

    serve_demo_test.py KESTRY_LOOPBACK

The server's clock starts on December 6, 2026 at 05:00 UTC, as day 6 opens, so that what the
demo board holds depends on no real date; it is moved on by SIGUSR1 (queued with the seconds).
The origin points at a loopback socket that listens and must never see a connection.
"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from selenium.webdriver.common.by import By

# The page test's harness: the browser as both tests drive it, and waits on conditions.
from serve_page_test import WAIT, browser, wait_for

DEC6_OPENING = 1796533200  # 2026-12-06T05:00:00Z

failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        failures.append(what)


class DemoServer:
    """kestry serve --demo on a free loopback port, its clock at DEC6_OPENING, with no session
    and a cache directory that must stay unmade."""

    def __init__(self, kestry, scratch, service_port):
        self.cache = scratch / "cache"
        home = scratch / "home"
        home.mkdir()
        env = {name: value for name, value in os.environ.items()
               if not name.upper().startswith(("KESTRY_", "XDG_")) and "proxy" not in name.lower()}
        offset = DEC6_OPENING - int(time.time())
        env.update({
            "KESTRY_TEST_ORIGIN": f"https://board.test:{service_port}",
            "KESTRY_TEST_RESOLVE": f"board.test:{service_port}:127.0.0.1",
            "KESTRY_TEST_CLOCK_OFFSET": str(offset),
            "KESTRY_TEST_SERVE_REFRESH": "1",
            "KESTRY_BOARD": "4711",  # a real board's id, which the demo must not take on
            "XDG_CACHE_HOME": str(self.cache),
            "HOME": str(home),
        })
        self.offset = offset
        self.process = subprocess.Popen(
            [kestry, "serve", "--demo", "--year", "2026", "--listen", "127.0.0.1:0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env=env, text=True)
        self.log = []
        while True:
            line = self.process.stderr.readline()
            if not line:
                raise RuntimeError("kestry serve --demo ended: " + "".join(self.log))
            self.log.append(line)
            if " serving board demo (2026) on " in line:
                self.url = line.split(" on ")[1].strip()
                break

    def move_clock(self, seconds):
        subprocess.run(["kill", "-s", "USR1", "-q", str(seconds), str(self.process.pid)],
                       check=True)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        _, rest = self.process.communicate(timeout=WAIT)
        self.log.append(rest)
        return self.process.returncode


def json_of(driver, path):
    return driver.execute_async_script(
        "const done = arguments[1]; fetch(arguments[0]).then(r => r.json()).then(done)", path)


def stars_of(board):
    return sum(member["stars"] for member in board["members"])


def main():
    kestry = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="serve-demo-") as scratch:
        service = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        service.bind(("127.0.0.1", 0))
        service.listen(8)
        service.setblocking(False)
        server = DemoServer(kestry, Path(scratch), service.getsockname()[1])
        driver = browser()
        try:
            # The browser's clock moved as the server's is, so that the countdown counts from it.
            driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": (
                "(() => { const shift = %d * 1000; const RealDate = Date;"
                " class MovedDate extends RealDate {"
                "  constructor(...args) { if (args.length) super(...args);"
                "   else super(RealDate.now() + shift); }"
                "  static now() { return RealDate.now() + shift; } }"
                " window.Date = MovedDate; })();") % server.offset})
            driver.get(server.url)
            wait_for(driver, lambda d: d.execute_script(
                "return document.body.dataset.live === 'on'"), "the page's first refresh")
            wait_for(driver, lambda d: d.execute_script(
                "const c = typeof Chart !== 'undefined' && Chart.getChart('chart');"
                "return !!c && c.data.datasets.length > 0"), "the chart")

            check(driver.find_element(By.CSS_SELECTOR, "h1").text == "Board demo · 2026",
                  "the page is the demo board's, not the board of KESTRY_BOARD")
            status = json_of(driver, "/status.json")
            check(status["failure"] is None, f"no failure ({status['failure']!r})")
            check(status["latest_day"] == 6, "day 6, just opened, is the latest")

            # Every kind of name, each as the literal text it is.
            board = json_of(driver, "/board.json")
            names = {m["key"]: m["name"] or f"(anonymous user #{m['id']})"
                     for m in board["members"]}
            rows = driver.execute_script(
                "return [...document.querySelectorAll('#ranked tbody tr')]"
                ".map(tr => [tr.dataset.key, tr.querySelector('td.name').textContent])")
            check(len(rows) == 30, f"thirty members ranked ({len(rows)})")
            check([key for key, _ in rows] == [m["key"] for m in board["members"]],
                  "the rows come in the order of /board.json")
            check(all(names[key] == name for key, name in rows), "every name as its text")
            shown = [name for _, name in rows]
            check(any(name.startswith("(anonymous user #") for name in shown),
                  "anonymous members by their id")
            check("<img src=x onerror=alert(1)> <b>bold</b> & co" in shown,
                  "markup shown literally")
            check(any(len(name) > 100 for name in shown), "the long name")
            # The one element a name cell may hold is its link to the member's page.
            check(not driver.find_elements(By.CSS_SELECTOR,
                                           "main td.name > :not(a), main td.name a *"),
                  "no name became an element")

            # The calendar of 2026: twelve days, those after the sixth still to come.
            links = driver.execute_script(
                "return [...document.querySelectorAll('nav ul.days a')]"
                ".map(a => [a.textContent, a.classList.contains('not-opened')])")
            check([day for day, _ in links] == [str(d) for d in range(1, 13)],
                  "twelve day links")
            check([day for day, later in links if later] == [str(d) for d in range(7, 13)],
                  "days 7 to 12 not opened yet")

            # Sixteen minutes on, the demo board has stars it did not have: they come in
            # without a reload, highlighted, and nothing earlier is lost.
            driver.execute_script("window.sameDocument = true")
            before = stars_of(board)
            server.move_clock(960)
            wait_for(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "td.cell.new"),
                     "the new stars of the demo board")
            check(driver.execute_script("return window.sameDocument === true"),
                  "the new stars came without a reload")
            later = json_of(driver, "/board.json")
            check(stars_of(later) > before,
                  f"the board grew from {before} to {stars_of(later)} stars")
            earlier_days = {m["key"]: m["days"] for m in board["members"]}
            check(all(all(day in m["days"] and all(
                part in m["days"][day] and m["days"][day][part] == star
                for part, star in parts.items())
                for day, parts in earlier_days[m["key"]].items())
                for m in later["members"]), "every earlier star is still there, unchanged")

            problems = [entry for entry in driver.get_log("browser")
                        if entry["level"] in ("SEVERE", "WARNING")]
            for entry in problems:
                print("console:", entry["message"])
            check(not problems, "no console error or policy violation")
        finally:
            driver.quit()
            status = server.stop()
            check(status == 0, f"kestry serve --demo exits 0 on SIGTERM ({status})")
        log = "".join(server.log)
        check(" failed" not in log, "no fetch failed")
        check(not server.cache.exists(), "no cache directory made")
        try:
            service.accept()
            check(False, "the service was connected to")
        except BlockingIOError:
            check(True, "nothing connected to the service")
        service.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
