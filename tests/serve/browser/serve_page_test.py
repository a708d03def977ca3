#!/usr/bin/python3
"""The page of kestry serve in headless Chromium: order, names, charts, day and member pages,
the latest stars and today's points, live update, the days of the event's calendar, the wall
screen and the phone, no console error or policy violation, no sideways scroll.

    serve_page_test.py FIXTURE KESTRY_LOOPBACK [--screenshots DIR]

FIXTURE (serve_browser_fixture) owns the loopback service and kestry serve; with --screenshots
the pages are only photographed into DIR, for the README: a wall screen and a phone, light and
dark, and a desk.
"""

import colorsys
import os
import subprocess
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

WAIT = 30  # seconds; conditions are waited on, never a fixed time


class Fixture:
    def __init__(self, fixture, kestry, members=None):
        more = [str(members)] if members else []
        self.process = subprocess.Popen([fixture, kestry] + more, stdin=subprocess.PIPE,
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


def check_console(entries):
    """No console error and no policy violation among the browser log's `entries`."""
    problems = [entry for entry in entries if entry["level"] in ("SEVERE", "WARNING")]
    for entry in problems:
        print("console:", entry["message"])
    check(not problems, "no console error or policy violation")


def emulate(driver, width, height, scheme="light"):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
        "features": [{"name": "prefers-color-scheme", "value": scheme}]})


def stop_emulating(driver):
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})


def open_page(driver, url):
    """Opens `url` and waits for its first refresh and, on the board, for its chart."""
    driver.get(url)
    wait_for(driver, lambda d: d.execute_script("return document.body.dataset.live === 'on'"),
             f"the first refresh of {url}")
    if driver.execute_script("return !!document.getElementById('chart')"):
        wait_for(driver, lambda d: d.execute_script(
            "const c = typeof Chart !== 'undefined' && Chart.getChart('chart');"
            "return !!c && c.data.datasets.length > 0 && !!c.$endLabels"), f"the chart of {url}")


def inside_viewport(driver, selector):
    """Whether every element `selector` finds has its whole box inside the viewport (and there
    is one)."""
    return driver.execute_script(
        "const all = [...document.querySelectorAll(arguments[0])];"
        "return all.length > 0 && all.every(e => { const r = e.getBoundingClientRect();"
        " return r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth + 0.5"
        "  && r.bottom <= innerHeight + 0.5; })", selector)


def fits_vertically(driver):
    return driver.execute_script(
        "return document.documentElement.scrollHeight <= innerHeight"
        " && document.documentElement.scrollWidth <= innerWidth")


def hex_rgb(text):
    text = text.strip().lstrip("#")
    return tuple(int(text[i:i + 2], 16) / 255 for i in (0, 2, 4))


def contrast(a, b):
    def luminance(rgb):
        linear = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in rgb]
        return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]
    high, low = sorted((luminance(hex_rgb(a)), luminance(hex_rgb(b))), reverse=True)
    return (high + 0.05) / (low + 0.05)


def scheme_colours(driver):
    return driver.execute_script(
        "const s = getComputedStyle(document.documentElement);"
        "const get = n => s.getPropertyValue(n).trim();"
        "return {bg: get('--bg'), fg: get('--fg'), grid: get('--grid'),"
        " palette: [...Array(12).keys()].map(i => get('--c' + i))}")


def no_sideways_scroll(driver):
    return driver.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth")


def banner_text(driver):
    return driver.execute_script(
        "const b = document.getElementById('banner'); return b ? b.textContent : null")


REFUSED_BANNER = ("could not refresh: Invalid Session Cookie (copy the session cookie again "
                  "from a logged-in browser into the session file)")


def failure_comes_and_goes(driver, fixture, where):
    """The service turns away the session, then takes it again: the open page shows it."""
    def time_of(element_id):
        return driver.execute_script(
            "return document.getElementById(arguments[0]).getAttribute('datetime')", element_id)

    driver.execute_script("window.sameDocument = true")
    fetched = time_of("fetched")
    fixture.ask("expire", "expired")
    wait_for(driver, lambda d: banner_text(d) == REFUSED_BANNER,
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
    script = driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                    {"source": moved_date(offset)})
    try:
        driver.get(url)
        wait_for(driver, lambda d: d.execute_script("return document.body.dataset.live === 'on'"),
                 "the 2026 page's first refresh")
        days_of_december_5(driver, "the page as rendered")
        today_agrees(driver, "the page of December 5")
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
        # Claimed after day 5 opened, the early star counts today, and is the latest.
        open_page(driver, url)
        today_agrees(driver, "the page of December 5 with the early star")
        check(recent_rows(driver)[0][:2] == ["102", "8/1"], "the early star is the latest")
        driver.get(url + "day/8")
        wait_for(driver, lambda d: d.execute_script("return document.body.dataset.live === 'on'"),
                 "the page of day 8 again")
        driver.execute_script("window.sameDocument = true")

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


def chart_reads(driver, where):
    """The chart's ticks at the days' openings, each named "Dec D"; a name at the end of every
    line drawn; the palette's hues apart in both schemes; the rank chart from /ranks.json; the
    legend turning a line on, its name then drawn too."""
    timeline = driver.execute_async_script(
        "fetch('/timeline.json').then(r => r.json()).then(arguments[0])")
    openings = timeline["openings"]
    ticks = driver.execute_script(
        "return Chart.getChart('chart').scales.x.ticks.map(t => [t.value, t.label])")
    check(len(ticks) >= 3 and all(value in openings for value, _ in ticks),
          f"the x ticks are days' openings on {where} ({[v for v, _ in ticks][:4]}...)")
    months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
    want = [f"{months[time.gmtime(v / 1000).tm_mon - 1]} {time.gmtime(v / 1000).tm_mday}"
            for v, _ in ticks]
    check([label for _, label in ticks] == want, f"the ticks read 'Dec D' on {where} ({want[:3]})")

    def labels_match():
        return driver.execute_script(
            "const c = Chart.getChart('chart');"
            "const drawn = c.data.datasets.filter((d, i) => c.isDatasetVisible(i)).map(d => d.label);"
            "const named = (c.$endLabels || []).map(l => l.name);"
            "return drawn.length > 0 && JSON.stringify(drawn.slice().sort())"
            " === JSON.stringify(named.slice().sort())"
            " && c.$endLabels.every(l => l.text.length > 0 && l.name.startsWith(l.text.replace(/\u2026$/, '')))")
    check(labels_match(), f"every line drawn has its name at its end on {where}")

    for scheme in ("light", "dark"):
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": scheme}]})
        colours = scheme_colours(driver)
        hues = sorted(round(colorsys.rgb_to_hls(*hex_rgb(c))[0] * 360) for c in colours["palette"])
        apart = sum(1 for a, b in zip(hues, hues[1:] + [hues[0] + 360]) if b - a >= 12)
        check(len(set(colours["palette"])) == 12 and apart >= 10,
              f"the palette has at least ten hues apart in the {scheme} scheme ({hues})")
        check(all(contrast(c, colours["bg"]) >= 3 for c in colours["palette"]),
              f"every line colour stands out from the {scheme} background")
        check(contrast(colours["fg"], colours["bg"]) >= 7 and
              contrast(colours["grid"], colours["bg"]) >= 1.25,
              f"the chart's text and grid show in the {scheme} scheme")
        wait_for(driver, lambda d: d.execute_script(
            "return Chart.getChart('chart').options.scales.x.ticks.color === arguments[0]",
            colours["fg"]), f"the chart's text in the page's colour, {scheme}")
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

    # The rank chart: each member's rank after each day's first 24 hours.
    driver.find_element(By.CSS_SELECTOR, ".chart-switch button[data-chart='rank']").click()
    wait_for(driver, lambda d: d.execute_script(
        "return document.getElementById('chart').dataset.kind === 'rank'"), "the rank chart")
    ranks = driver.execute_async_script(
        "fetch('/ranks.json').then(r => r.json()).then(arguments[0])")
    drawn = driver.execute_script(
        "return Chart.getChart('chart').data.datasets.map(d => [d.key, d.data.map(p => p.y)])")
    check(drawn == [[m["key"], [p["y"] for p in m["points"]]] for m in ranks["members"]],
          f"the rank chart draws /ranks.json on {where}")
    check(labels_match(), f"every rank line has its name at its end on {where}")
    # The legend turns on a line not drawn, and its name is drawn with it.
    hidden = driver.execute_script(
        "const c = Chart.getChart('chart'); return c.data.datasets.findIndex((d, i) => !c.isDatasetVisible(i))")
    driver.find_elements(By.CSS_SELECTOR, "#legend button")[hidden].click()
    check(driver.execute_script(
        "const c = Chart.getChart('chart'); return c.isDatasetVisible(arguments[0])"
        " && c.$endLabels.some(l => l.index === arguments[0])", hidden),
          f"the legend draws a line it turns on, with its name, on {where}")
    driver.find_elements(By.CSS_SELECTOR, "#legend button")[hidden].click()
    driver.find_element(By.CSS_SELECTOR, ".chart-switch button[data-chart='score']").click()
    wait_for(driver, lambda d: d.execute_script(
        "return document.getElementById('chart').dataset.kind === 'score'"), "the score chart again")


def today_points(driver):
    """Each ranking row's Today, and what the stars since the latest opening give, from the day
    standings: (shown, expected) by key."""
    return driver.execute_async_script(
        "const done = arguments[0];"
        "(async () => {"
        " const status = await (await fetch('/status.json')).json();"
        " const since = (await (await fetch('/day/' + status.latest_day + '.json')).json()).opens_at;"
        " const expected = {};"
        " for (let d = 1; d <= status.days; ++d) {"
        "  const day = await (await fetch('/day/' + d + '.json')).json();"
        "  for (const m of day.members) for (const p of [m.part1, m.part2])"
        "   if (p && p.at >= since) expected[m.key] = (expected[m.key] || 0) + p.points;"
        " }"
        " const shown = {};"
        " for (const tr of document.querySelectorAll('#ranked tbody tr'))"
        "  shown[tr.dataset.key] = Number(tr.querySelector('td.today').textContent);"
        " return [shown, expected];"
        "})().then(done)")


def today_agrees(driver, where):
    shown, expected = today_points(driver)
    check(bool(shown) and all(shown[k] == expected.get(k, 0) for k in shown),
          f"the Today column is the points since the latest opening on {where} ({shown})")


def recent_rows(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#recent-stars tbody tr')].map(tr =>"
        " [tr.dataset.key, tr.dataset.star, tr.querySelector('time').getAttribute('datetime'),"
        "  tr.querySelector('td.name').textContent])")


def recent_shows(driver, key, star, where):
    """The latest stars show `star` ("DAY/PART") of `key` first once the board has it, newest
    first, within one refresh."""
    wait_for(driver, lambda d: (recent_rows(d) or [[None, None]])[0][:2] == [key, star],
             f"the new star first among the latest on {where}")
    rows = recent_rows(driver)
    check(True, f"the latest stars show the new star first on {where}")
    check(len(rows) == 20, f"twenty latest stars on {where} ({len(rows)})")
    check(all(a[2] >= b[2] for a, b in zip(rows, rows[1:])), f"the latest stars newest first on {where}")


def member_pages(driver, fixture, names):
    """The pages of the first three members: each day's parts as /day/D.json has them, the
    names as text; an unknown key is not found."""
    order = driver.execute_script(
        "return [...document.querySelectorAll('#ranked tbody tr')].map(tr => tr.dataset.key)")
    hrefs = driver.execute_script(
        "return [...document.querySelectorAll('#ranked tbody tr td.name a')].map(a => a.getAttribute('href'))")
    check(hrefs == ["/member/" + key for key in order], "every name in the ranking links its page")
    for key in order[:3]:
        open_page(driver, fixture.url + "member/" + key)
        member, days = driver.execute_async_script(
            "const done = arguments[0];"
            "(async () => {"
            " const member = await (await fetch(location.pathname + '.json')).json();"
            " const days = {};"
            " for (const d of member.days) days[d.day] = await (await fetch('/day/' + d.day + '.json')).json();"
            " return [member, days];"
            "})().then(done)")
        agree = True
        for day in member["days"]:
            entry = next(m for m in days[str(day["day"])]["members"] if m["key"] == key)
            agree = agree and all(day[f] == entry[f] for f in ("part1", "part2", "delta", "points"))
        check(agree and member["days"], f"/member/{key} agrees with /day/D.json on each of its days")
        shown = driver.execute_script(
            "return [...document.querySelectorAll('#member-days tbody tr')].map(tr =>"
            " [...tr.children].map(td => td.textContent))")

        def clock(seconds):
            return "" if seconds is None else \
                f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"

        def part(p):
            return ["", "", ""] if p is None else [clock(p["elapsed"]), str(p["position"]), str(p["points"])]
        want = [[str(d["day"])] + part(d["part1"]) + part(d["part2"]) +
                [clock(d["delta"]), str(d["points"])] for d in member["days"]]
        check(shown == want, f"the table of /member/{key} shows its days")
        check(driver.find_element(By.ID, "member-title").text == names[key],
              f"/member/{key} is titled with the name as text")
    open_page(driver, fixture.url + "member/101")
    check(driver.execute_script("return document.getElementById('member-title').textContent")
          == "<img src=x onerror=window.canary=1>", "a hostile name is the title's text")
    check(not driver.find_elements(By.CSS_SELECTOR, "main img") and
          driver.execute_script("return typeof window.canary") == "undefined",
          "a hostile name runs nothing on its page")
    statuses = driver.execute_async_script(
        "Promise.all(['/member/nobody', '/member/nobody.json'].map(p => fetch(p).then(r => r.status)))"
        ".then(arguments[0])")
    check(statuses == [404, 404], f"an unknown member is not found ({statuses})")


def wall_screen(driver, url, where):
    """At 1920x1080 and 3840x2160, light and dark: nothing scrolls, the chart and the latest
    day lie inside the screen, the type is 24 px a 1080 lines and more, the chart's 16 px."""
    for width, height in ((1920, 1080), (3840, 2160)):
        for scheme in ("light", "dark"):
            size = f"{width}x{height} {scheme}"
            emulate(driver, width, height, scheme)
            open_page(driver, url)
            check(fits_vertically(driver), f"{where} fits {size} without scrolling")
            check(inside_viewport(driver, "#chart"), f"the chart is inside {size}")
            check(inside_viewport(driver, "#latest-day table"), f"the latest day is inside {size}")
            check(inside_viewport(driver, "#ranked tbody tr:not([hidden]) td.name"),
                  f"every ranking row shown is inside {size}")
            row = driver.execute_script(
                "return parseFloat(getComputedStyle(document.querySelector('#ranked tbody tr')).fontSize)")
            check(row >= 24 * height / 1080, f"a ranking row is {row} px at {size}")
            small = driver.execute_script(
                "return [...document.querySelectorAll('header *, main *')].filter(e =>"
                " e.getClientRects().length > 0"
                " && [...e.childNodes].some(n => n.nodeType === 3 && n.textContent.trim())"
                " && parseFloat(getComputedStyle(e).fontSize) < arguments[0])"
                ".map(e => e.tagName + '.' + e.className + ' ' + getComputedStyle(e).fontSize)",
                24 * height / 1080 - 0.5)
            check(not small, f"no text shown is smaller than 24 px a 1080 lines at {size} ({small[:3]})")
            chart = driver.execute_script(
                "const c = Chart.getChart('chart');"
                "return [c.options.scales.x.ticks.font.size, c.options.scales.y.ticks.font.size,"
                " c.options.plugins.endLabels.font.size]")
            check(min(chart) >= 16 * height / 1080, f"the chart's labels are {chart} px at {size}")
            check(driver.execute_script(
                "return getComputedStyle(document.body).cursor === 'none'"
                " && getComputedStyle(document.documentElement).overflow === 'hidden'"),
                  f"no cursor and no scrollbars at {size}")
    stop_emulating(driver)


def too_long_for_the_screen(driver, fixture_path, kestry):
    """A board of 40: the wall screen shows the top that fits and says how many more."""
    long_board = Fixture(fixture_path, kestry, members=40)
    try:
        emulate(driver, 1920, 1080)
        open_page(driver, long_board.url + "?screen=tv")
        shown = driver.execute_script(
            "return document.querySelectorAll('#ranked tbody tr:not([hidden])').length")
        more = driver.find_element(By.CSS_SELECTOR, "#ranking .more").text
        check(0 < shown < 40 and more == f"and {40 - shown} more",
              f"a board of 40 shows its top {shown} and '{more}'")
        check(driver.execute_script(
            "return [...document.querySelectorAll('#ranked tbody tr:not([hidden]) td.rank')]"
            ".map(td => Number(td.textContent)).join() === [...Array(arguments[0]).keys()]"
            ".map(i => i + 1).join()", shown), "the rows shown are the top ones")
        check(fits_vertically(driver) and
              inside_viewport(driver, "#ranked tbody tr:not([hidden]) td.name") and
              inside_viewport(driver, "#ranking .more"), "the top and the line fit the screen")
    finally:
        stop_emulating(driver)
        long_board.stop()


def banner_on_the_wall(driver, fixture):
    """A failed fetch on a wall screen: the banner comes without a reload, large, and the board
    still fits beside it; it goes once a fetch succeeds."""
    emulate(driver, 1920, 1080)
    open_page(driver, fixture.url + "?screen=tv")
    driver.execute_script("window.sameDocument = true")
    fixture.ask("expire", "expired")
    wait_for(driver, lambda d: banner_text(d) is not None, "the banner on the wall screen")
    size = driver.execute_script(
        "return parseFloat(getComputedStyle(document.getElementById('banner')).fontSize)")
    check(size >= 36, f"the banner reads from across a room ({size} px)")
    wait_for(driver, lambda d: fits_vertically(d) and inside_viewport(d, "#latest-day table"),
             "the wall screen fitting beside the banner")
    check(inside_viewport(driver, "#banner") and
          inside_viewport(driver, "#ranked tbody tr:not([hidden]) td.name"),
          "the banner and the board fit the screen")
    fixture.ask("renew", "renewed")
    wait_for(driver, lambda d: banner_text(d) is None, "the banner going on the wall screen")
    check(driver.execute_script("return window.sameDocument === true"),
          "the banner came and went on the wall screen without a reload")
    stop_emulating(driver)


def phone(driver, url, where):
    """At 390x844: the first five names inside the screen, and still there once the day grid is
    scrolled; no sideways scroll of the page; no name cut; the chart's legend below it."""
    for scheme in ("light", "dark"):
        emulate(driver, 390, 844, scheme)
        open_page(driver, url)
        first_five = "#ranked tbody tr:nth-child(-n+5) td.name"
        check(inside_viewport(driver, first_five), f"the first five names are on a {scheme} phone")
        driver.execute_script(
            "const box = document.querySelector('#ranking .scroll'); box.scrollLeft = box.scrollWidth")
        check(driver.execute_script(
            "const box = document.querySelector('#ranking .scroll'); return box.scrollLeft > 0"),
              f"the day grid scrolls sideways on a {scheme} phone")
        check(inside_viewport(driver, first_five),
              f"the names stay while the day grid scrolls on a {scheme} phone")
        check(no_sideways_scroll(driver), f"{where} does not scroll sideways on a {scheme} phone")
        cut = driver.execute_script(
            "return [...document.querySelectorAll('td.name')]"
            ".filter(td => td.scrollWidth > td.clientWidth).map(td => td.textContent)")
        check(not cut, f"no name is cut on a {scheme} phone ({cut[:2]})")
        check(driver.execute_script(
            "const canvas = document.getElementById('chart').getBoundingClientRect();"
            "const legend = document.getElementById('legend');"
            "const items = legend.querySelectorAll('li');"
            "return legend.getBoundingClientRect().top >= canvas.bottom"
            " && legend.scrollWidth <= legend.clientWidth"
            " && items[items.length - 1].getBoundingClientRect().top > items[0].getBoundingClientRect().top"),
              f"the chart's legend is below it and wraps on a {scheme} phone")
    stop_emulating(driver)


def rotation(driver, url):
    """?rotate=2 turns through the overview, the latest day and the latest stars without a
    reload, each shown within 7 s."""
    emulate(driver, 1920, 1080)
    open_page(driver, url + "?rotate=2")
    driver.execute_script("window.sameDocument = true")
    visible = ("return [...arguments[0]].every(id => {"
               " const e = document.getElementById(id); return e && e.getClientRects().length > 0"
               "  && e.getBoundingClientRect().bottom <= innerHeight; })"
               " && [...arguments[1]].every(id => document.getElementById(id).getClientRects().length === 0)")
    views = {"day": (["latest-day"], ["ranking", "charts", "recent"]),
             "recent": (["recent"], ["ranking", "charts", "latest-day"]),
             "overview": (["ranking", "charts", "latest-day"], ["recent"])}
    deadline = time.monotonic() + 7
    seen = []
    for name in ("day", "recent", "overview"):
        shown, gone = views[name]
        try:
            WebDriverWait(driver, max(deadline - time.monotonic(), 0.1)).until(
                lambda d: d.execute_script(
                    "return document.documentElement.dataset.rotate === arguments[2] && (" +
                    visible[len("return "):] + ")", shown, gone, name))
            seen.append(name)
        except Exception:
            break
    check(seen == ["day", "recent", "overview"], f"?rotate=2 showed {seen} within 7 s")
    check(fits_vertically(driver) and driver.execute_script("return window.sameDocument === true"),
          "the turning screen fits and never reloads")
    stop_emulating(driver)


def screenshots(driver, fixture, directory):
    """The board of 2026 on December 5, as a wall screen and a phone in both schemes, and at a
    desk, into `directory`."""
    url, offset = fixture.ask("calendar", "calendar")
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": moved_date(offset)})
    shots = [("kestry-serve-tv-light.png", 1920, 1080, "light", "?screen=tv"),
             ("kestry-serve-tv-dark.png", 1920, 1080, "dark", "?screen=tv"),
             ("kestry-serve-phone-light.png", 390, 844, "light", ""),
             ("kestry-serve-phone-dark.png", 390, 844, "dark", ""),
             ("kestry-serve.png", 1280, 900, "light", "")]
    for name, width, height, scheme, query in shots:
        emulate(driver, width, height, scheme)
        open_page(driver, url + query)
        # The countdown ticks each second: photographed as it shows a whole one.
        wait_for(driver, lambda d: d.execute_script(
            "const c = document.querySelector('#next-opening .countdown');"
            "return !!c && c.textContent.length > 0"), "the countdown")
        driver.save_screenshot(os.path.join(directory, name))
        print("wrote", os.path.join(directory, name))
    stop_emulating(driver)


def moved_date(offset):
    """A script that moves the page's clock by `offset` seconds, as the server's is."""
    return ("(() => { const shift = %d * 1000; const RealDate = Date;"
            " class MovedDate extends RealDate {"
            "  constructor(...args) { if (args.length) super(...args); else super(RealDate.now() + shift); }"
            "  static now() { return RealDate.now() + shift; } }"
            " window.Date = MovedDate; })();") % int(offset)


def main():
    fixture_path, kestry = sys.argv[1], sys.argv[2]
    shots = sys.argv[4] if len(sys.argv) > 4 and sys.argv[3] == "--screenshots" else None
    fixture = Fixture(fixture_path, kestry)
    driver = browser()
    try:
        if shots:
            screenshots(driver, fixture, shots)
            return 0
        open_page(driver, fixture.url)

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
        chart_reads(driver, "the board page")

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
        # The page's day (the last of an event that is over) is built again from its JSON; the
        # star is the newest of the board, and the only one since that day opened.
        day_shown = driver.execute_script("return document.body.dataset.day")
        fixture.ask(f"star 104 {day_shown}", "star")
        wait_for(driver, lambda d: d.find_elements(
            By.CSS_SELECTOR, f"#day-{day_shown} tbody tr[data-key='104']"),
            "the new star in the day's standings on /")
        recent_shows(driver, "104", f"{day_shown}/1", "the board page")
        today_agrees(driver, "the board page")
        check(driver.execute_script(
            "return document.querySelector(\"#ranked tr[data-key='104'] td.today\").textContent")
              == "12", "the only star since the latest opening gives Today its points")
        check(driver.execute_script("return window.sameDocument === true"),
              "the day's standings and the latest stars on / came without a reload")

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

        open_page(driver, fixture.url)
        member_pages(driver, fixture, names)
        seen = [entry for entry in driver.get_log("browser")
                if not ("/member/nobody" in entry["message"] and "404" in entry["message"])]

        # Phone and wall screen: no sideways scroll.
        for width, height in ((390, 844), (1920, 1080)):
            emulate(driver, width, height)
            for path in ("", "day/3", "member/100"):
                driver.get(fixture.url + path)
                wait_for(driver, lambda d: d.execute_script(
                    "return document.readyState === 'complete'"), "the page")
                check(no_sideways_scroll(driver), f"/{path} does not scroll sideways at {width} px")
        stop_emulating(driver)
        phone(driver, fixture.url, "/")
        wall_screen(driver, fixture.url + "?screen=tv", "the board page")
        banner_on_the_wall(driver, fixture)
        rotation(driver, fixture.url)
        too_long_for_the_screen(driver, fixture_path, kestry)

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
        wait_for(driver, lambda d: len(recent_rows(d)) == 20, "the latest stars once the board comes")
        check(driver.execute_script("return window.sameDocument === true"),
              "the board came without a reload")

        seen += calendar_pages(driver, fixture)

        # No console error, no policy violation, anywhere above.
        check_console(seen + driver.get_log("browser"))
    finally:
        driver.quit()
        status = fixture.stop()
        check(status == "0", "kestry serve exits 0 on SIGTERM")

    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
