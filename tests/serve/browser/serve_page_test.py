#!/usr/bin/python3
"""The page of kestry serve in headless Chromium: order, names, chart, day page, live update,
the days of the event's calendar, no console error or policy violation, no sideways scroll.

    serve_page_test.py FIXTURE KESTRY_LOOPBACK [--screenshot FILE]

FIXTURE (serve_browser_fixture) owns the loopback service and kestry serve; with --screenshot
the page is only photographed at 1280x900 into FILE, for the README.
"""

import os
import subprocess
import sys

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

WAIT = 30  # seconds; conditions are waited on, never a fixed time


class Fixture:
    def __init__(self, fixture, kestry):
        self.process = subprocess.Popen([fixture, kestry], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.url = self.read("url")[0]

    def read(self, word):
        line = self.process.stdout.readline().split()
        if not line or line[0] != word:
            raise RuntimeError(f"fixture said {line!r}, expected {word}")
        return line[1:]

    def ask(self, command, word):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.read(word)

    def stop(self):
        status = self.ask("stop", "stopped")[0]
        self.process.wait(timeout=WAIT)
        return status


def browser():
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    options.add_argument("--headless=new")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses root otherwise
    options.add_argument("--window-size=1280,900")
    options.add_argument("--disable-gpu")
    options.add_argument("--no-first-run")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def wait_for(driver, condition, what):
    return WebDriverWait(driver, WAIT).until(lambda d: condition(d), message=what)


failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        failures.append(what)


def emulate(driver, width, height):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})


def no_sideways_scroll(driver):
    return driver.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth")


def banner_text(driver):
    return driver.execute_script(
        "const b = document.getElementById('banner'); return b ? b.textContent : null")


def failure_comes_and_goes(driver, fixture, where):
    """The service turns away the session, then takes it again: the open page shows it."""
    def time_of(element_id):
        return driver.execute_script(
            "return document.getElementById(arguments[0]).getAttribute('datetime')", element_id)

    driver.execute_script("window.sameDocument = true")
    fetched = time_of("fetched")
    fixture.ask("expire", "expired")
    wait_for(driver, lambda d: banner_text(d) == "could not refresh: Invalid Session Cookie",
             f"the failure banner on {where}")
    check(True, f"the failure shows on {where} without a reload")
    next_fetch = time_of("next-fetch")
    fixture.ask("renew", "renewed")
    wait_for(driver, lambda d: banner_text(d) is None, f"the banner going on {where}")
    check(True, f"the banner goes once a fetch succeeds on {where}")
    check(time_of("next-fetch") != next_fetch, f"the next fetch time moved on {where}")
    check(time_of("fetched") != fetched, f"the fetched time moved on {where}")
    check(driver.execute_script("return window.sameDocument === true"),
          f"no reload on {where}")


def board_comes_to_an_empty_page(driver, fixture, fresh, renew, where):
    """Opens the page of a new kestry serve before any board (`fresh`: the fixture's command and
    the word of its answer) and checks that it says why; then has the board come (`renew`: the
    commands and their words) and waits for its ranking."""
    driver.get(fixture.ask(*fresh)[0])
    wait_for(driver, lambda d: d.execute_script("return document.body.dataset.live === 'on'"),
             f"the first refresh of {where}")
    check(driver.find_element(By.CSS_SELECTOR, "main p.empty").text.startswith("No board yet"),
          f"before any board {where} says why")
    driver.execute_script("window.sameDocument = true")
    for command in renew:
        fixture.ask(*command)
    wait_for(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#ranked tbody tr")) == 12,
             f"the ranking of {where} once the board comes")


def day_links(driver):
    """Each day link: its text, whether it is marked as not opened, its title."""
    return driver.execute_script(
        "return [...document.querySelectorAll('nav ul.days a')]"
        ".map(a => [a.textContent, a.classList.contains('not-opened'), a.title])")


def days_of_december_5(driver, where):
    """The day links of a 2026 board on December 5: twelve, days 6 to 12 to come, each saying
    when it opens."""
    links = day_links(driver)
    check([day for day, _, _ in links] == [str(d) for d in range(1, 13)],
          f"a board of 2026 links its twelve days on {where}")
    check([d for d, later, _ in links if later] == [str(d) for d in range(6, 13)],
          f"days 6 to 12 are marked as not opened on {where}")
    check(links[7][2] == "opens Dec 8, 05:00 UTC", f"a day to come says when it opens on {where}")


def calendar_pages(driver, fixture):
    """A board of the event of 2026 on December 5: twelve day links, seven of them to days that
    have not opened and say so, with a countdown to the next; nothing past day 12. An open page
    follows the board and the openings as the server's clock passes them, without a reload,
    and a page opened before any board marks the days to come once it comes. Returns the
    console's entries it read, but for the 404s it asked for."""
    url, offset = fixture.ask("calendar", "calendar")
    # The browser's clock moved as the server's is, so that the countdown counts from its time.
    script = driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": (
        "(() => { const shift = %d * 1000; const RealDate = Date;"
        " class MovedDate extends RealDate {"
        "  constructor(...args) { if (args.length) super(...args); else super(RealDate.now() + shift); }"
        "  static now() { return RealDate.now() + shift; } }"
        " window.Date = MovedDate; })();") % int(offset)})
    try:
        driver.get(url)
        wait_for(driver, lambda d: d.execute_script("return document.body.dataset.live === 'on'"),
                 "the 2026 page's first refresh")
        days_of_december_5(driver, "the page as rendered")
        left = wait_for(driver, lambda d: d.execute_script(
            "const c = document.querySelector('#next-opening .countdown');"
            "return c && c.textContent"), "the countdown")
        check(driver.find_element(By.ID, "next-opening").text.startswith(
            "Day 6 opens Dec 6, 05:00 UTC, in 1"), f"the countdown to day 6 ({left!r})")
        seen = driver.get_log("browser")
        statuses = driver.execute_async_script(
            "const done = arguments[0];"
            "Promise.all(['/day/13', '/day/13.json', '/day/12', '/day/12.json']"
            ".map(p => fetch(p).then(r => r.status))).then(done)")
        check(statuses == [404, 404, 200, 200], f"/day/13 is not found, /day/12 is ({statuses})")
        seen += [entry for entry in driver.get_log("browser")
                 if not ("/day/13" in entry["message"] and "404" in entry["message"])]

        driver.get(url + "day/8")
        wait_for(driver, lambda d: d.execute_script("return document.body.dataset.live === 'on'"),
                 "the page of day 8")
        title = driver.find_element(By.ID, "day-title").text
        check(title == "Day 8, opens Dec 8, 05:00 UTC", f"day 8 says when it opens ({title!r})")
        check(bool(driver.find_elements(By.ID, "not-opened")), "day 8 says it has not opened")
        notes = " ".join(n.text for n in driver.find_elements(By.CSS_SELECTOR, "p.note"))
        check("no star this day" not in notes, "nobody is counted as having missed day 8")
        check(no_sideways_scroll(driver), "/day/8 does not scroll sideways")

        # The board changes while day 8 is still to come, with a star claimed on it early: the
        # day is built again as the server renders it, a table of that star and nobody missing.
        driver.execute_script("window.sameDocument = true")
        fixture.ask("calendar early 102 8", "star")
        fixture.ask("calendar move 960", "moved")  # past the 15 minutes: the next view fetches
        wait_for(driver, lambda d: d.find_elements(
            By.CSS_SELECTOR, "#day-8 tbody tr[data-key='102']"), "the early star on day 8")
        title = driver.find_element(By.ID, "day-title").text
        check(title == "Day 8, opens Dec 8, 05:00 UTC", f"day 8 still says when it opens ({title!r})")
        check(bool(driver.find_elements(By.ID, "not-opened")), "day 8 still says it has not opened")
        notes = " ".join(n.text for n in driver.find_elements(By.CSS_SELECTOR, "p.note"))
        check("no star this day" not in notes, "nobody is counted as missing day 8 once rebuilt")

        # The server's clock passes day 8's opening: the open page follows it.
        fixture.ask("calendar move 241200", "moved")  # to December 8, after 05:00
        wait_for(driver, lambda d: d.find_element(By.ID, "day-title").text.startswith(
            "Day 8, opened"), "day 8 opening on its open page")
        check(driver.find_element(By.ID, "day-absent").text == "11 members have no star this day.",
              "once open, day 8 counts the members without a star")
        check(not driver.find_elements(By.ID, "not-opened"), "day 8 no longer says it is to come")
        check([d for d, later, _ in day_links(driver) if later] == [str(d) for d in range(9, 13)],
              "the link of day 8 is no longer marked")
        wait_for(driver, lambda d: d.find_element(By.ID, "next-opening").text.startswith(
            "Day 9 opens Dec 9, 05:00 UTC, in "), "the countdown to day 9")
        check(driver.execute_script("return window.sameDocument === true"),
              "day 8 opened without a reload")

        # A page opened before any board: once the board comes, its days are marked too.
        board_comes_to_an_empty_page(
            driver, fixture, ("calendar fresh", "calendar"),
            [("calendar renew", "renewed"), ("calendar move 960", "moved")], "the 2026 page")
        days_of_december_5(driver, "the page once the board comes")
        wait_for(driver, lambda d: d.find_element(By.ID, "next-opening").text.startswith(
            "Day 6 opens Dec 6, 05:00 UTC, in 1"), "the countdown once the board comes")
        check(driver.find_element(By.ID, "day-title").text.startswith("Day 5, opened"),
              "the latest day that opened once the board comes")
        check(driver.execute_script("return window.sameDocument === true"),
              "the 2026 board came without a reload")
        return seen
    finally:
        driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", script)


def main():
    fixture_path, kestry = sys.argv[1], sys.argv[2]
    screenshot = sys.argv[4] if len(sys.argv) > 4 and sys.argv[3] == "--screenshot" else None
    fixture = Fixture(fixture_path, kestry)
    driver = browser()
    try:
        driver.get(fixture.url)
        wait_for(driver, lambda d: d.execute_script("return document.body.dataset.live === 'on'"),
                 "the page's first refresh")
        wait_for(driver, lambda d: d.execute_script(
            "const c = typeof Chart !== 'undefined' && Chart.getChart('chart');"
            "return !!c && c.data.datasets.length > 0"), "the chart")
        if screenshot:
            driver.save_screenshot(screenshot)
            return 0

        board = driver.execute_async_script(
            "const done = arguments[0];"
            "fetch('/board.json').then(r => r.json()).then(done)")
        names = {m["key"]: m["name"] for m in board["members"]}

        # The order of kestry show.
        order = fixture.ask("order", "order")
        # Read in one go: the live refresh rebuilds the rows every second here.
        rows = driver.execute_script(
            "return [...document.querySelectorAll('#ranked tbody tr')]"
            ".map(tr => [tr.dataset.key, tr.querySelector('td.name').textContent])")
        check([key for key, _ in rows] == order,
              "the ranked rows come in the order of kestry show")

        # Every name as the literal text it is, and nothing run.
        shown = [name for _, name in rows]
        check(shown == [names[key] for key in order], "every name shows as its literal text")
        for hostile in ("<img src=x onerror=window.canary=1>",
                        "</script><script>window.canary=2</script>", "{{name}}"):
            check(hostile in shown, f"{hostile!r} is shown literally")
        check(driver.execute_script("return typeof window.canary") == "undefined",
              "the canary global stays undefined")
        check(not driver.find_elements(By.CSS_SELECTOR, "main img"), "no name became an image")

        # The chart: one dataset per member, the first ten shown.
        datasets = driver.execute_script(
            "const c = Chart.getChart('chart');"
            "return c.data.datasets.map((d, i) => [d.label, c.isDatasetVisible(i), d.data.length])")
        check(len(datasets) == len(order), "one dataset per member")
        check([d[0] for d in datasets] == [names[key] for key in order],
              "datasets labelled with the names as data, in rank order")
        check([d[1] for d in datasets] == [i < 10 for i in range(len(datasets))],
              "the first ten datasets are shown, the others hidden")
        check(all(d[2] > 0 for d in datasets), "every dataset has its points")

        # Live: a new star shows without a reload, highlighted.
        driver.execute_script("window.sameDocument = true")
        fixture.ask("star 110", "star")
        wait_for(driver, lambda d: d.find_elements(
            By.CSS_SELECTOR, "#ranked tr[data-key='110'] td.cell.new"), "the new star")
        check(driver.execute_script("return window.sameDocument === true"),
              "the update came without a reload")
        check(len(driver.find_elements(By.CSS_SELECTOR, "td.cell.new")) == 1,
              "only the new star is highlighted")
        check(driver.execute_script("return typeof window.canary") == "undefined",
              "the canary stays undefined after the update")

        # A star on a day past the grid: the grid grows a column, and the star is highlighted.
        fixture.ask("star 105 13", "star")
        wait_for(driver, lambda d: len(d.find_elements(
            By.CSS_SELECTOR, "#ranked thead th.day")) == 13, "the grid's thirteenth day")
        check(driver.execute_script(
            "const cells = document.querySelectorAll(\"#ranked tr[data-key='105'] td.cell\");"
            "return cells.length === 13 && cells[12].classList.contains('new')"),
              "the star of the new day is highlighted in its column")
        check(len(driver.find_elements(By.CSS_SELECTOR, "td.cell.new")) == 2,
              "only the two new stars are highlighted")
        # The page's day (the last of an event that is over) is built again from its JSON.
        day_shown = driver.execute_script("return document.body.dataset.day")
        fixture.ask(f"star 104 {day_shown}", "star")
        wait_for(driver, lambda d: d.find_elements(
            By.CSS_SELECTOR, f"#day-{day_shown} tbody tr[data-key='104']"),
            "the new star in the day's standings on /")
        check(driver.execute_script("return window.sameDocument === true"),
              "the day's standings on / came without a reload")

        failure_comes_and_goes(driver, fixture, "the board page")

        # One day's standings.
        driver.get(fixture.url + "day/3")
        wait_for(driver, lambda d: d.execute_script("return document.body.dataset.live === 'on'"),
                 "the day page's first refresh")
        failure_comes_and_goes(driver, fixture, "a day page")
        driver.execute_script("window.sameDocument = true")
        fixture.ask("star 111 3", "star")
        wait_for(driver, lambda d: d.find_elements(
            By.CSS_SELECTOR, "#day-3 tbody tr[data-key='111']"), "the new star on /day/3")
        check(driver.execute_script("return window.sameDocument === true"),
              "/day/3 is built again without a reload")
        title = driver.find_element(By.CSS_SELECTOR, "#day-title").text
        check(title.startswith("Day 3"), "/day/3 shows day 3")
        day_rows = driver.execute_script(
            "return [...document.querySelectorAll('#day-3 tbody tr')]"
            ".map(tr => tr.querySelector('td.name').textContent)")
        check(len(day_rows) == 11, "day 3 lists the eleven members with a star that day")
        check(day_rows[0] == names[order[0]], "day 3 is led by its first finisher")

        # Phone and wall screen: no sideways scroll.
        for width, height in ((390, 844), (1920, 1080)):
            emulate(driver, width, height)
            for path in ("", "day/3"):
                driver.get(fixture.url + path)
                wait_for(driver, lambda d: d.execute_script(
                    "return document.readyState === 'complete'"), "the page")
                check(no_sideways_scroll(driver), f"/{path} does not scroll sideways at {width} px")

        # A page opened before any board shows the board once it comes, without a reload.
        board_comes_to_an_empty_page(driver, fixture, ("fresh", "url"), [("renew", "renewed")],
                                     "the empty page")
        wait_for(driver, lambda d: d.execute_script(
            "const c = Chart.getChart('chart'); return !!c && c.data.datasets.length === 12"),
            "the chart once the board comes")
        check(len(driver.find_elements(By.CSS_SELECTOR, "nav ul.days a")) ==
              int(driver.execute_script("return document.body.dataset.days")),
              "the day links once the board comes")
        check(not driver.find_elements(By.CSS_SELECTOR, "main p.empty"), "'No board yet' is gone")
        check(driver.execute_script("return window.sameDocument === true"),
              "the board came without a reload")

        logged = calendar_pages(driver, fixture)

        # No console error, no policy violation, anywhere above.
        problems = [entry for entry in logged + driver.get_log("browser")
                    if entry["level"] in ("SEVERE", "WARNING")]
        for entry in problems:
            print("console:", entry["message"])
        check(not problems, "no console error or policy violation")
    finally:
        driver.quit()
        status = fixture.stop()
        check(status == "0", "kestry serve exits 0 on SIGTERM")

    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
