#!/usr/bin/env python3
"""The straightforward mobile figures page: Python's ThreadingHTTPServer, the same cookie check,
the same statements on a read-only connection of its own per request, the same page.

usage: mobile_baseline_server.py DB_PATH PORT TOKEN DAY_FROM DAY_UNTIL
(prints "ready" once listening)
"""
import hmac
import html
import sqlite3
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DB, PORT, TOKEN, DAY_FROM, DAY_UNTIL = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]

QUERY = """SELECT
 (SELECT COALESCE(SUM(total), 0) FROM ventes WHERE date_vente >= ?1 AND date_vente < ?2 AND +statut = 'Validée'),
 (SELECT COALESCE(SUM(profit), 0) FROM ventes WHERE date_vente >= ?1 AND date_vente < ?2 AND +statut = 'Validée'),
 (SELECT COUNT(*) FROM ventes WHERE date_vente >= ?1 AND date_vente < ?2 AND +statut = 'Validée'),
 (SELECT COUNT(*) FROM medicaments WHERE quantite > 0),
 (SELECT COUNT(*) FROM medicaments WHERE quantite > 0 AND quantite < 10),
 (SELECT COALESCE(SUM(montant_restant), 0) FROM dettes WHERE statut = 'En cours'),
 (SELECT COALESCE(SUM(montant_rejete), 0) FROM rejets_chifa WHERE statut IN ('En attente', 'Re-déposé'))"""


def money(v):
    whole, cents = f"{abs(v):.2f}".split(".")
    groups = []
    while len(whole) > 3:
        groups.insert(0, whole[-3:])
        whole = whole[:-3]
    groups.insert(0, whole)
    return ("-" if v < 0 else "") + " ".join(groups) + "," + cents + " DA"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body are separate writes: without this each answer waits for a delayed ACK.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def authenticated(self):
        for part in self.headers.get("Cookie", "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == "ax_tok" and value and hmac.compare_digest(value.encode(), TOKEN.encode()):
                return True
        return False

    def do_GET(self):
        if self.path.split("?")[0] not in ("/", "/dashboard") or not self.authenticated():
            self.send_response(303)
            self.send_header("Location", "/login")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        con = sqlite3.connect("file:" + DB + "?mode=ro", uri=True)
        try:
            r = con.execute(QUERY, (DAY_FROM, DAY_UNTIL)).fetchone()
        finally:
            con.close()
        cards = [("Ventes du jour", money(r[0]), "accent"), ("Profit jour", money(r[1]), "accent"),
                 ("Nb ventes", str(r[2]), "info"), ("Produits en stock", str(r[3]), "info"),
                 ("Stock faible", str(r[4]), "warn"), ("Dettes en cours", money(r[5]), "danger"),
                 ("Rejets CHIFA", money(r[6]), "warn")]
        body = ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Tableau — Apothix Mobile</title>"
                "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"></head><body>"
                "<div class=\"grid\">" +
                "".join(f"<div class=\"card {c}\"><div class=\"label\">{html.escape(l)}</div>"
                        f"<div class=\"value\">{html.escape(v)}</div></div>" for l, v, c in cards) +
                "</div></body></html>").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
server.daemon_threads = True
print("ready", flush=True)
server.serve_forever()
