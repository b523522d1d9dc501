#!/usr/bin/env python3
"""Loads a page in headless Chromium and prints what an expression of it
gives, driving the browser over the DevTools protocol.

    run_page.py URL EXPRESSION

The expression may give a promise; its value is printed as it is. Exits 1
with a message when Chromium cannot be found or started.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket


def fail(message):
    print(f"browser: {message}", file=sys.stderr)
    sys.exit(1)


def start_chromium(profile):
    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium")
    if not chromium:
        fail("no chromium on PATH (Debian package chromium); set CHROMIUM")
    args = [chromium, "--headless=new", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync",
            "--remote-debugging-port=0", f"--user-data-dir={profile}",
            "about:blank"]
    # Chromium will not start as root with its sandbox.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        args.append("--no-sandbox")
    return subprocess.Popen(args, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)


def devtools_port(browser, profile):
    port_file = os.path.join(profile, "DevToolsActivePort")
    for _ in range(300):
        if browser.poll() is not None:
            fail("chromium ended at start: "
                 + browser.stderr.read().decode(errors="replace")[-2000:])
        if os.path.exists(port_file):
            with open(port_file) as f:
                line = f.readline().strip()
            if line:
                return int(line)
        time.sleep(0.1)
    fail("chromium did not open its DevTools port within 30 s")


class Page:
    def __init__(self, ws_url):
        self.ws = websocket.create_connection(ws_url, timeout=60,
                                              suppress_origin=True)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method,
                                 "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    fail(f"{method}: {message['error']}")
                return message["result"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression,
                           awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in result:
            fail(f"the page threw: {result['exceptionDetails']}")
        return result["result"].get("value")


def main():
    url, expression = sys.argv[1], sys.argv[2]
    profile = tempfile.mkdtemp(prefix="browser-profile.")
    browser = start_chromium(profile)
    try:
        port = devtools_port(browser, profile)
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list") as r:
            targets = json.load(r)
        pages = [t for t in targets if t.get("type") == "page"]
        if not pages:
            fail("chromium shows no page")
        page = Page(pages[0]["webSocketDebuggerUrl"])
        navigated = page.call("Page.navigate", url=url)
        if "errorText" in navigated:
            fail(f"{url}: {navigated['errorText']}")
        for _ in range(300):
            if page.evaluate("document.readyState") == "complete" and \
                    page.evaluate("location.href") == url:
                break
            time.sleep(0.1)
        else:
            fail(f"{url} did not load within 30 s")
        print(page.evaluate(expression))
    finally:
        browser.kill()
        browser.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
