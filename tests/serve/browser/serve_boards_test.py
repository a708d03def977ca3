#!/usr/bin/python3
"""kestry serve over three boards in headless Chromium: the list at /, each board's page and a
member's page under /b/ID/ with their charts, and the merged board under /merged/; hostile
titles and names on all of them shown as text, never run; no console error or policy violation.

    serve_boards_test.py FIXTURE KESTRY_LOOPBACK
"""

import os
import sys

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_page_test import (Fixture, browser, check, check_console, failures,  # noqa: E402
                             open_page, wait_for)

TITLES = {"4711": "Team & co",
          "4712": "<img src=x onerror=window.canary=3>",
          "4713": "</script><script>window.canary=4</script>"}


def nothing_ran(driver, where):
    check(driver.execute_script("return typeof window.canary") == "undefined",
          f"nothing hostile ran on {where}")
    check(not driver.find_elements(By.CSS_SELECTOR, "main img, main svg, h1 img"),
          f"no title or name became markup on {where}")


def list_page(driver, url):
    open_page(driver, url)
    # Each board's leader once it has been fetched, the list making itself again meanwhile.
    wait_for(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#board-list .leader")) == 3,
             "a leader on every board's row")
    rows = driver.execute_script(
        "return [...document.querySelectorAll('#board-list tbody tr')].map(tr =>"
        " [tr.dataset.board, tr.querySelector('a').textContent, tr.querySelector('a')"
        ".getAttribute('href'), tr.querySelector('.leader').textContent])")
    check([r[0] for r in rows] == ["4711", "4712", "4713"], "the three boards in order")
    check([r[1] for r in rows] == [TITLES[r[0]] for r in rows], "each title as its literal text")
    check([r[2] for r in rows] == [f"/b/{r[0]}/" for r in rows], "each links to /b/ID/")
    check([r[3] for r in rows] == ["Ada Lovelace", "<b>bold</b>", "Zed"],
          "each board's leader, a hostile one as text")
    merged = wait_for(driver, lambda d: d.find_element(By.ID, "merged-link").text.startswith(
        "merged: 3 boards") and d.find_element(By.ID, "merged-link").text, "the merged link")
    check(merged == "merged: 3 boards, 17 members", f"the merged board's name ({merged!r})")
    nothing_ran(driver, "the list")


def board_pages(driver, base, id):
    open_page(driver, base + f"b/{id}/")
    check(driver.title == TITLES[id], f"board {id}'s title as text")
    prefix = f"/b/{id}/"
    links = driver.execute_script(
        "return [...document.querySelectorAll('main a, nav a, h1 a')].map(a => a.getAttribute('href'))")
    check(links and all(link.startswith(prefix) for link in links),
          f"every link of board {id}'s page stays under {prefix}")
    check(driver.find_element(By.ID, "all-boards").get_attribute("href") == base,
          f"board {id}'s page links back to the list")
    datasets = driver.execute_script("return Chart.getChart('chart').data.datasets.length")
    rows = len(driver.find_elements(By.CSS_SELECTOR, "#ranked tbody tr"))
    check(datasets == rows and rows > 0, f"board {id}'s chart has a line per member")
    nothing_ran(driver, f"board {id}'s page")
    # A member's page below the board's, its chart drawn from the board's own documents.
    # Clicked from the page's own script: the live refresh builds the rows again every second.
    driver.execute_script("document.querySelector('#ranked tbody tr a').click()")
    wait_for(driver, lambda d: d.execute_script(
        "const c = typeof Chart !== 'undefined' && Chart.getChart('member-chart');"
        "return !!c && c.data.datasets.length > 0"), f"a member's chart on board {id}")
    check(driver.execute_script("return location.pathname").startswith(prefix + "member/"),
          f"the member's page is under {prefix}")
    driver.execute_script("document.querySelector('nav .days a').click()")
    wait_for(driver, lambda d: d.execute_script("return location.pathname") == prefix + "day/1",
             f"day 1 of board {id}")
    wait_for(driver, lambda d: d.execute_script("return document.body.dataset.live === 'on'"),
             f"day 1 of board {id} refreshed")
    nothing_ran(driver, f"board {id}'s member and day pages")


def merged_page(driver, base):
    open_page(driver, base + "merged/")
    check(driver.title == "merged: 3 boards, 17 members", f"the merged page's title ({driver.title!r})")
    holds = driver.find_element(By.ID, "holds").text
    check(all(TITLES[id] in holds for id in TITLES), "the merged page names the boards it holds")
    names = driver.execute_script(
        "return [...document.querySelectorAll('#ranked td.name')].map(td => td.textContent)")
    for hostile in ("<b>bold</b>", "<svg onload=window.canary=5>", "{{title}}",
                    "</script><script>window.canary=2</script>"):
        check(hostile in names, f"{hostile!r} on the merged board as text")
    check(driver.execute_script("return Chart.getChart('chart').data.datasets.length") == 17,
          "the merged chart has a line per member")
    nothing_ran(driver, "the merged page")


def main():
    fixture = Fixture(sys.argv[1], sys.argv[2])
    driver = browser()
    try:
        base = fixture.ask("boards", "boards")[0]
        list_page(driver, base)
        for id in TITLES:
            board_pages(driver, base, id)
        merged_page(driver, base)
        check_console(driver.get_log("browser"))
    finally:
        driver.quit()
        status = fixture.stop()
        check(status == "0", "kestry serve exits 0 on SIGTERM")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
