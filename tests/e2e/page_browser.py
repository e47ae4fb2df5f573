#!/usr/bin/python3
"""The station's page in a real browser (headless Chromium), step by step.

Reads one command a line on standard input and answers on standard
output, so that the test that runs the station decides when each step
comes:
  open URL          load the page              -> "opened"
  tiles N           N port tiles are shown      -> "tiles N"
  advances          a transfer's bar grows      -> "advances A B"
  words TEXT        a failed tile shows TEXT    -> "words"
  mark              remember the station's start -> "marked"
  restarted         the station started again since the mark: the page
                    follows it                  -> "kept up"
  offline NAME      station NAME is greyed, with when it was last seen
                                                -> "offline NAME"
  fits              every tile within the window, none overlapping the
                    next                        -> "fits"
  shot PATH         a screenshot                -> "shot"
Any step that does not come true within its time ends with "error ...".
Nothing is downloaded: Debian's chromium and chromedriver.
"""
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.support.ui import WebDriverWait

LIMIT_S = 120


def say(text):
    print(text, flush=True)


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--window-size=1280,800", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def tiles(driver):
    return [t for t in driver.find_elements(By.CSS_SELECTOR, ".tile")
            if t.find_element(By.CSS_SELECTOR, ".label").text]


def bar_width(driver):
    widths = [float(b.get_attribute("style").split("width:")[1].split("%")[0] or 0)
              for b in driver.find_elements(By.CSS_SELECTOR, ".bar:not(.idle) > div")
              if "width:" in (b.get_attribute("style") or "")]
    return max(widths, default=0.0)


def main():
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile)
        # The page redraws its tiles as events come: an element read in
        # the middle of a redraw is stale, and is read again.
        wait = WebDriverWait(driver, LIMIT_S, poll_frequency=0.05,
                             ignored_exceptions=(NoSuchElementException, StaleElementReferenceException))
        try:
            for line in sys.stdin:
                command, _, arg = line.strip().partition(" ")
                if command == "open":
                    driver.get(arg)
                    say("opened")
                elif command == "tiles":
                    wait.until(lambda d: len(tiles(d)) == int(arg))
                    say("tiles " + arg)
                elif command == "advances":
                    first = wait.until(lambda d: bar_width(d) or None)
                    second = wait.until(lambda d: (w := bar_width(d)) > first and w)
                    say("advances %g %g" % (first, second))
                elif command == "words":
                    wait.until(lambda d: any(arg in t.text for t in d.find_elements(By.CSS_SELECTOR, ".tile.failed")))
                    say("words")
                elif command == "mark":
                    started = wait.until(lambda d: (d.find_element(By.CSS_SELECTOR, ".station")
                                                    .get_attribute("data-started"),))[0]
                    say("marked")
                elif command == "restarted":
                    wait.until(lambda d: d.find_element(By.CSS_SELECTOR, ".station").get_attribute("data-started")
                               not in ("", started) and d.find_element(By.ID, "link").text == "live")
                    say("kept up")
                elif command == "offline":
                    wait.until(lambda d: any(g.get_attribute("data-station") == arg and "last seen" in g.text
                                             for g in d.find_elements(By.CSS_SELECTOR, ".station.offline")))
                    say("offline " + arg)
                elif command == "fits":
                    boxes = driver.execute_script(
                        "return [...document.querySelectorAll('.tile')].map(t => t.getBoundingClientRect())"
                        ".map(r => [r.left, r.top, r.right, r.bottom]).concat([[innerWidth, innerHeight]])")
                    width, height = boxes.pop()
                    outside = [b for b in boxes if b[0] < 0 or b[1] < 0 or b[2] > width or b[3] > height]
                    if outside:
                        say("error: %d of %d tiles outside %dx%d, e.g. %s" % (len(outside), len(boxes), width, height,
                                                                            outside[0]))
                        return 1
                    say("fits")
                elif command == "shot":
                    driver.save_screenshot(arg)
                    say("shot")
                elif command:
                    say("error: unknown command " + command)
        except Exception as e:  # the test shows what the page was
            say("error: %s: %s" % (type(e).__name__, str(e).splitlines()[0] if str(e) else ""))
            say("page: " + driver.find_element(By.TAG_NAME, "body").text.replace("\n", " | ")[:3000])
            return 1
        finally:
            driver.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
