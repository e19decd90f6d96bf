#!/usr/bin/env python3
"""Drives headless Chromium over its DevTools pipe as a phone would use the mobile pages:
opens the login page, types the password, submits the form, screenshots the page it lands on
and prints a JSON report (focus on the login page, landing path, card labels and values).

usage: browser_login.py CHROMIUM BASE_URL PASSWORD SCREENSHOT.png PROFILE_DIR
"""
import base64
import fcntl
import json
import os
import subprocess
import sys
import time


class Browser:
    def __init__(self, chromium, profile):
        # fds 3 and 4 of the child are its DevTools input and output; the pipe ends are moved
        # above 9 first so that the shell's redirections cannot overwrite one with the other.
        r, self.to_child = os.pipe()
        self.from_child, w = os.pipe()
        hr, hw = fcntl.fcntl(r, fcntl.F_DUPFD, 10), fcntl.fcntl(w, fcntl.F_DUPFD, 10)
        os.close(r)
        os.close(w)
        self.proc = subprocess.Popen(
            ["/bin/bash", "-c", 'exec "$0" "$@" 3<&%d 4>&%d' % (hr, hw), chromium,
             "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-extensions", "--disable-background-networking", "--remote-debugging-pipe",
             "--user-data-dir=" + profile, "--window-size=412,915", "--hide-scrollbars", "about:blank"],
            pass_fds=(hr, hw), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(hr)
        os.close(hw)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def send(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.to_child, json.dumps(msg).encode() + b"\0")
        want = self.next_id
        while True:
            m = self.read()
            if m.get("id") == want:
                if "error" in m:
                    raise RuntimeError(method + ": " + json.dumps(m["error"]))
                return m.get("result", {})
            self.events.append(m)

    def read(self, timeout=30):
        deadline = time.time() + timeout
        while b"\0" not in self.buffer:
            if time.time() > deadline:
                raise RuntimeError("no answer from the browser")
            chunk = os.read(self.from_child, 65536)
            if not chunk:
                raise RuntimeError("the browser closed its pipe")
            self.buffer += chunk
        raw, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(raw)

    def wait_event(self, method, session, timeout=30):
        deadline = time.time() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == method and e.get("sessionId") == session:
                    del self.events[i]
                    return e
            if time.time() > deadline:
                raise RuntimeError("no event " + method)
            self.events.append(self.read(deadline - time.time()))

    def close(self):
        try:
            self.send("Browser.close")
        except Exception:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def main():
    chromium, base, password, shot, profile = sys.argv[1:6]
    b = Browser(chromium, profile)
    try:
        target = next(t for t in b.send("Target.getTargets")["targetInfos"] if t["type"] == "page")
        s = b.send("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True})["sessionId"]
        b.send("Page.enable", session=s)
        b.send("Emulation.setDeviceMetricsOverride",
               {"width": 412, "height": 915, "deviceScaleFactor": 1, "mobile": True}, session=s)

        def evaluate(expr):
            r = b.send("Runtime.evaluate", {"expression": expr, "returnByValue": True}, session=s)
            return r["result"].get("value")

        b.send("Page.navigate", {"url": base + "/login"}, session=s)
        b.wait_event("Page.loadEventFired", s)
        with open(shot.replace(".png", "_login.png"), "wb") as f:
            f.write(base64.b64decode(b.send("Page.captureScreenshot", {"format": "png"}, session=s)["data"]))
        report = {
            "login_title": evaluate("document.title"),
            "focused": evaluate("document.activeElement ? document.activeElement.name : ''"),
        }
        evaluate("document.querySelector('input[name=pw]').value = " + json.dumps(password) +
                 "; document.querySelector('form').submit(); true")
        b.wait_event("Page.loadEventFired", s)
        report["path"] = evaluate("location.pathname")
        report["title"] = evaluate("document.title")
        report["cards"] = evaluate(
            "Array.from(document.querySelectorAll('.card')).map(c => [c.querySelector('.label').innerText, "
            "c.querySelector('.value').innerText, c.className])")
        report["columns"] = evaluate("getComputedStyle(document.querySelector('.grid')).gridTemplateColumns")
        png = b.send("Page.captureScreenshot", {"format": "png"}, session=s)["data"]
        with open(shot, "wb") as f:
            f.write(base64.b64decode(png))
        print(json.dumps(report, ensure_ascii=False))
    finally:
        b.close()


if __name__ == "__main__":
    main()
