#!/usr/bin/env python3
"""Writes a corpus of benign requests in the format of ../shared/corpus (one
JSON object a line: method, uri, version, headers, body, label "benign",
family = the kind of traffic), for replay.py to send: what an attack filter
must let through. Deterministic (a fixed seed), so two runs send the same
requests.

Kinds (family): search (site search queries), browse (pages with tracking,
paging, sorting and redirect parameters), form (contact, sign-up, checkout and
address forms), json (REST and GraphQL-style API calls), upload (multipart
forms with files), post (markdown posts and comments with code snippets),
login (sign-in and account forms). Every request carries browser-like
headers: a real User-Agent, Accept, Accept-Language, often a Referer with its
own query, cookies (session, preferences, consent, analytics), sometimes
X-Forwarded-For.

    bench/benign_corpus.py [--count N] [--seed S] > benign.jsonl
"""
import argparse
import json
import random
import urllib.parse

FIRST = ["Ann", "Bob", "Chloé", "Daniel", "Émile", "Fatima", "Grace", "Hiroshi", "Ingrid", "Jean-Luc", "Keisha",
         "Liam", "María José", "Nguyễn", "Olga", "Priya", "Quentin", "Rosa", "Seán", "Tomás", "Uma", "Václav",
         "Wei", "Xavier", "Yusuf", "Zoë", "Mary-Kate", "D'Arcy", "Renée", "Björn"]
LAST = ["O'Brien", "D'Angelo", "Smith", "García-López", "Müller", "O'Connor", "van der Berg", "Nakamura",
        "Johnson", "Dell'Acqua", "MacLeod", "Øster", "Kowalski", "N'Diaye", "St. John", "Lee", "Ó Súilleabháin",
        "Fitzgerald", "Le Blanc", "Al-Hassan", "de la Cruz", "Brown", "Wójcik", "Zhang", "Okafor"]
STREETS = ["12 O'Connell St., Apt #4", "1600 Pennsylvania Ave NW", "221B Baker Street", "Hauptstraße 5, 3. OG",
           "4-2-8 Shibakoen, Minato-ku", "Calle de Alcalá 42, 2º izq.", "PO Box 1234", "77 Massachusetts Ave (Bldg 10)",
           "Flat 3/2, 10 Union Street", "Rue de l'Église 8", "350 Fifth Avenue, Suite 5000", "1 Infinite Loop",
           "Unit 7 & 8, Mill Lane", "Drop-off at side door, 15 Elm Rd.", "Route 66 / Exit 12"]
CITIES = ["Dublin", "Washington, DC", "London", "München", "Tokyo", "Madrid", "Springfield", "Cambridge, MA",
          "Glasgow", "Montréal", "New York", "Cupertino", "Salt Lake City", "Select City Walk, New Delhi", "Union City"]
SEARCHES = [
    "how to select a good laptop", "o'reilly learning python", "drop shipping business ideas", "1 or 2 bedroom apartment",
    "c++ templates tutorial", "rock & roll hall of fame", "50% off summer sale", "what is 2+2", "where is union station",
    "select committee report 2024", "insert coin arcade", "update windows 11", "delete facebook account",
    "<3 emoji meaning", "best pizza near me", "iphone 15 vs 14", "mother's day gifts", "don't stop me now lyrics",
    "100 cm to inches", "weather tomorrow", "order by phone", "table for two restaurant", "exec summary template",
    "where to buy 1/2\" pipe", "SQL join types explained", "python list comprehension", "#hashtag ideas",
    "email@example.com not working", "jquery $(document).ready", "c# vs java", "a+b=c math", "kids' shoes size 12",
    "the \"best\" coffee", "café au lait recipe", "naïve bayes", "10 - 3 = 7", "cost < $100 headphones",
    "is it 'affect' or 'effect'", "sleep apnea symptoms", "benchmark ssd speed", "char broil grill parts",
    "union jack flag", "count of monte cristo", "having a baby checklist", "group by age chart",
    "1 and 1 make 2 song", "or else meaning", "null and void definition", "true or false quiz",
    "and then there were none", "char siu pork", "waitfor godot", "admin assistant jobs", "root canal cost",
    "script writing software", "javascript tutorial for beginners", "onload event explained", "alert dog breeds",
    "prompt engineering course", "document management system", "window cleaning services", "iframe vs embed",
    "system of a down tickets", "cat /dev/null meaning", "ping pong table", "bash birthday party ideas",
    "eval function python", "exec summary", "import export business", "require vs import",
    "curl hair tutorial", "wget vs curl", "../ meaning in path", "C:\\Program Files location",
    "etc passwd explained", "http://example.com not loading", "ftp server setup", "php vs node",
    "java spring boot", "${price} template literal", "%20 in url", "100% cotton shirts", "3 < 5 > 2",
]
WORDS = ("the a an and or but if then so because while with without for from to of in on at by about select "
         "drop update insert delete union order group having where table column join left right inner outer "
         "script alert prompt confirm document window location eval exec system run shell cmd ping cat ls "
         "echo print import require include file path root admin user password login logout session cookie "
         "data value key item list page next previous first last new old big small good bad more less best "
         "worst very really quite almost never always sometimes often today tomorrow yesterday week month year").split()
PROSE = [
    "I'd like to order 2 more of these, or maybe 3 if they're in stock.",
    "Please don't ship before Monday; we're closed over the weekend.",
    "Great product! 5/5 would buy again :) — my kids love it.",
    "Can you update my address? The old one (12 Main St.) is wrong.",
    "Select the size you want, then drop it in the cart and you're done.",
    "Where's the union station exit? The signs say 'Exit A' or 'Exit B'.",
    "My order #12345 hasn't arrived & it's been 2 weeks...",
    "We're having a party on the 4th -- can you deliver by then?",
    "Is 1 or 2 enough for a family of four?",
    "The \"premium\" plan costs $9.99/month; the basic one is free.",
    "It said: \"Error 500 - internal server error\" when I clicked submit.",
    "Table of contents: 1. Intro 2. Setup 3. Usage; see page 4 for details.",
    "I <3 this shop. 10/10.",
    "Use the code SAVE-20 at checkout (valid until 31/12).",
    "Hi, I'm O'Neil from accounting; could you send the invoice to my colleague?",
    "Price < $50 and rating > 4 stars, please.",
    "Not sure whether to choose A or B... thoughts?",
    "Drop me a line at ann@example.com or call +1 (555) 123-4567.",
    "Thanks! Order by 5pm and it ships the same day, right?",
    "The script of the play was great; the cast less so.",
    "The alert came in at 3 a.m.; I ignored it until breakfast.",
    "Run the wizard, select 'Custom', then click Next > Next > Finish.",
    "He said he'd \"exec\" the plan tomorrow, whatever that means.",
]
CODE = {
    "python": ["def add(a, b):\n    return a + b\n\nprint(add(1, 2))",
               "import os\nfor name in os.listdir('.'):\n    if name.endswith('.txt'):\n        print(name)",
               "with open('data.csv') as f:\n    rows = [line.split(',') for line in f]"],
    "javascript": ["const total = items.reduce((sum, i) => sum + i.price, 0);\nconsole.log(`Total: ${total}`);",
                   "document.querySelector('#btn').addEventListener('click', () => {\n  toggleMenu();\n});",
                   "fetch('/api/items?page=2').then(r => r.json()).then(show);"],
    "sql": ["SELECT name, email FROM customers WHERE country = 'IE' ORDER BY name;",
            "SELECT count(*) FROM orders GROUP BY status HAVING count(*) > 10;",
            "CREATE INDEX idx_orders_date ON orders (created_at);",
            "UPDATE products SET price = price * 1.1 WHERE category_id = 3;"],
    "css": [".card { border: 1px solid #ddd; padding: 8px; }\n.card:hover { box-shadow: 0 2px 4px rgba(0,0,0,.2); }",
            "@media (max-width: 600px) { nav { display: none; } }"],
    "bash": ["ls -la | grep '.log' | wc -l", "tar -czf backup.tgz ./data && echo done",
             "for f in *.jpg; do convert \"$f\" -resize 50% \"small-$f\"; done"],
    "cpp": ["#include <vector>\nint main() {\n  std::vector<int> v{1, 2, 3};\n  return v.size() > 2 ? 0 : 1;\n}",
            "template <typename T>\nT max_of(T a, T b) { return a < b ? b : a; }"],
    "html": ["<div class=\"card\">\n  <img src=\"photo.png\" alt=\"A photo\">\n  <p>Caption</p>\n</div>",
             "<ul>\n  <li><a href=\"/docs\">Docs</a></li>\n  <li><a href=\"https://example.com\">Home</a></li>\n</ul>",
             "<table><tr><th>Name</th><td>Ann</td></tr></table>"],
}
UAS = [
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.6367.82 Mobile Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36 Edg/124.0.2478.51",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "curl/8.5.0",
    "python-requests/2.31.0",
    "okhttp/4.12.0",
]
LANGS = ["en-US,en;q=0.9", "de-DE,de;q=0.9,en;q=0.8", "fr-FR,fr;q=0.8", "ja,en-US;q=0.7", "es-ES,es;q=0.9,en;q=0.5"]


def q(s):
    return urllib.parse.quote_plus(s, safe="")


def sentence(r, n=12):
    return " ".join(r.choice(WORDS) for _ in range(n)).capitalize() + r.choice([".", "!", "?", "..."])


def name(r):
    return f"{r.choice(FIRST)} {r.choice(LAST)}"


def headers(r, referer_path=None, extra=None):
    h = {"Host": "localhost", "User-Agent": r.choice(UAS),
         "Accept": r.choice(["text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", "*/*",
                             "application/json, text/plain, */*"]),
         "Accept-Language": r.choice(LANGS), "Accept-Encoding": "gzip, deflate, br"}
    if referer_path is not None and r.random() < 0.7:
        h["Referer"] = "https://shop.example.com" + referer_path
    if r.random() < 0.8:
        cookies = [f"session={r.getrandbits(64):016x}", f"theme={r.choice(['dark', 'light'])}"]
        if r.random() < 0.6:
            cookies.append(f"_ga=GA1.2.{r.randint(10**8, 10**9)}.{r.randint(10**9, 2 * 10**9)}")
        if r.random() < 0.4:
            consent = json.dumps({"necessary": True, "analytics": r.random() < 0.5, "ts": r.randint(1, 10**10)})
            cookies.append("consent=" + urllib.parse.quote(consent, safe=""))
        if r.random() < 0.3:
            cookies.append("recent=" + urllib.parse.quote(",".join(str(r.randint(1, 999)) for _ in range(4))))
        if r.random() < 0.2:
            cookies.append("last_search=" + urllib.parse.quote(r.choice(SEARCHES)))
        h["Cookie"] = "; ".join(cookies)
    if r.random() < 0.15:
        h["X-Forwarded-For"] = f"203.0.113.{r.randint(1, 254)}, 10.0.{r.randint(0, 255)}.{r.randint(1, 254)}"
    h.update(extra or {})
    return h


def item(kind, n, method, uri, hdrs, body=""):
    if body:
        hdrs.setdefault("Content-Type", "application/x-www-form-urlencoded")
        hdrs["Content-Length"] = str(len(body.encode("utf-8")))
    return {"id": f"{kind}-{n}", "rule": 0, "method": method, "uri": uri, "version": "HTTP/1.1", "headers": hdrs,
            "body": body, "label": "benign", "family": kind, "pl": None, "severity": "",
            "source": "bench/benign_corpus.py"}


def search(r, n):
    s = r.choice(SEARCHES) if r.random() < 0.8 else sentence(r, r.randint(2, 6))
    params = [("q", s)]
    if r.random() < 0.5:
        params.append(("page", str(r.randint(1, 20))))
    if r.random() < 0.3:
        params.append(("sort", r.choice(["relevance", "-price", "price", "newest", "rating desc"])))
    if r.random() < 0.3:
        params.append(("category", r.choice(["books", "toys & games", "men's clothing", "home/garden"])))
    uri = r.choice(["/search", "/search.php", "/products/search", "/s"]) + "?" + urllib.parse.urlencode(params)
    return item("search", n, "GET", uri, headers(r, "/"))


def browse(r, n):
    path = r.choice(["/", "/products/%d" % r.randint(1, 99999), "/blog/2024/%02d/%s" % (r.randint(1, 12), "-".join(
        r.choice(WORDS) for _ in range(4))), "/category/shoes", "/account/orders", "/help/faq", "/p/iphone-15-pro-max"])
    params = []
    if r.random() < 0.4:
        params += [("utm_source", r.choice(["newsletter", "google", "facebook"])),
                   ("utm_medium", r.choice(["email", "cpc", "social"])),
                   ("utm_campaign", r.choice(["spring_sale_2024", "black-friday", "back to school"]))]
    if r.random() < 0.3:
        params.append(("fbclid", "IwAR%x" % r.getrandbits(80)))
    if r.random() < 0.3:
        params += [("page", str(r.randint(1, 50))), ("per_page", r.choice(["20", "50", "100"]))]
    if r.random() < 0.2:
        params.append(("filter[status]", r.choice(["active", "shipped", "on hold"])))
    if r.random() < 0.2:
        params.append(("fields", "id,name,price,updated_at"))
    if r.random() < 0.15:
        params.append(("next", r.choice(["/account/settings", "/cart?step=2", "https://shop.example.com/checkout"])))
    if r.random() < 0.1:
        params.append(("callback", "jQuery3600%d_%d" % (r.getrandbits(40), r.getrandbits(40))))
    if r.random() < 0.1:
        params.append(("date", r.choice(["2024-05-01", "05/01/2024", "1 May 2024"])))
    uri = path + ("?" + urllib.parse.urlencode(params) if params else "")
    return item("browse", n, "GET", uri, headers(r, "/search?q=" + q(r.choice(SEARCHES))))


def form(r, n):
    who = name(r)
    kind = r.choice(["contact", "signup", "checkout", "address"])
    fields = [("name", who), ("email", who.split()[0].lower().replace("'", "") + "@example.com")]
    if kind == "contact":
        fields += [("subject", r.choice(["Order question", "Re: your invoice", "Returns & refunds", "Hello!"])),
                   ("message", " ".join(r.choice(PROSE) for _ in range(r.randint(1, 4))))]
    elif kind == "signup":
        fields += [("username", who.split()[0].lower() + str(r.randint(1, 99))),
                   ("password", "Tr0ub4dor&%d!" % r.randint(1, 999)), ("newsletter", r.choice(["on", "off"])),
                   ("referral", r.choice(["", "friend", "ad", "other: a podcast"]))]
    else:
        fields += [("address1", r.choice(STREETS)), ("address2", r.choice(["", "c/o " + name(r), "Floor 2"])),
                   ("city", r.choice(CITIES)), ("zip", r.choice(["D02 X285", "20500", "NW1 6XE", "80331", "105-0011"])),
                   ("phone", r.choice(["+353 1 234 5678", "(555) 123-4567", "+49 89 12345-0"])),
                   ("notes", r.choice(PROSE))]
        if kind == "checkout":
            fields += [("qty", str(r.randint(1, 5))), ("coupon", r.choice(["", "SAVE-20", "WELCOME10"])),
                       ("gift_message", r.choice(["Happy birthday, love Mum & Dad x", "", "Congrats! :-)"]))]
    fields.append(("csrf_token", "%032x" % r.getrandbits(128)))
    body = urllib.parse.urlencode(fields)
    return item("form", n, "POST", r.choice(["/contact", "/signup", "/checkout", "/account/address"]),
                headers(r, "/" + kind), body)


def api(r, n):
    kind = r.choice(["order", "profile", "comment", "filter", "graphql", "batch"])
    if kind == "order":
        doc = {"customer": {"name": name(r), "address": {"street": r.choice(STREETS), "city": r.choice(CITIES)}},
               "items": [{"sku": "SKU-%05d" % r.randint(1, 99999), "qty": r.randint(1, 4), "price": round(r.random() * 100, 2)}
                         for _ in range(r.randint(1, 4))],
               "note": r.choice(PROSE), "gift": r.random() < 0.2}
    elif kind == "profile":
        doc = {"displayName": name(r), "bio": " ".join(r.choice(PROSE) for _ in range(2)),
               "website": r.choice(["https://example.com", "http://blog.example.org/~ann", ""]),
               "tags": r.sample(["python", "c++", "sql", "design", "ops", "data"], 3), "age": r.randint(18, 90)}
    elif kind == "comment":
        doc = {"postId": r.randint(1, 9999), "author": name(r), "text": r.choice(PROSE) + " " + sentence(r),
               "replyTo": None if r.random() < 0.5 else r.randint(1, 9999)}
    elif kind == "filter":
        doc = {"q": r.choice(SEARCHES), "filters": {"price": {"min": 10, "max": r.randint(20, 500)},
                                                     "brand": r.sample(["Acme", "Globex", "Initech", "Umbrella"], 2)},
               "sort": [{"field": "price", "order": r.choice(["asc", "desc"])}], "page": r.randint(1, 9)}
    elif kind == "graphql":
        doc = {"query": "query Product($id: ID!) { product(id: $id) { id name price reviews(first: 5) { text rating } } }",
               "variables": {"id": str(r.randint(1, 99999))}, "operationName": "Product"}
    else:
        doc = [{"op": r.choice(["add", "replace", "remove"]), "path": "/items/%d/qty" % r.randint(0, 9),
                "value": r.randint(1, 5)} for _ in range(r.randint(1, 5))]
    body = json.dumps(doc, ensure_ascii=r.random() < 0.5)
    method = r.choice(["POST", "PUT", "PATCH"]) if kind != "graphql" else "POST"
    path = {"order": "/api/v1/orders", "profile": "/api/v1/me", "comment": "/api/v1/comments",
            "filter": "/api/v1/products/search", "graphql": "/graphql", "batch": "/api/v1/cart"}[kind]
    h = headers(r, "/app", {"Content-Type": "application/json", "Accept": "application/json",
                            "X-Requested-With": "XMLHttpRequest"})
    return item("json", n, method, path, h, body)


def upload(r, n):
    boundary = "----WebKitFormBoundary%016x" % r.getrandbits(64)
    fname = r.choice(["report (final).pdf", "IMG_2024-05-01 12.30.45.jpg", "résumé.docx", "data export #3.csv",
                      "O'Brien family.png", "notes.txt", "backup.tar.gz"])
    if fname.endswith(".csv"):
        content = "id,name,city\n" + "\n".join(f"{i},{name(r)},{r.choice(CITIES)}" for i in range(5))
    elif fname.endswith(".txt"):
        content = "\n".join(r.choice(PROSE) for _ in range(4))
    else:
        content = "".join(chr(r.choice(list(range(32, 127)) + [9, 10])) for _ in range(400))
    parts = [("title", r.choice(["Holiday photos", "Q2 report", "My CV", "Bug: page won't load"])),
             ("description", r.choice(PROSE)), ("album", str(r.randint(1, 50)))]
    body = ""
    for k, v in parts:
        body += f"--{boundary}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n{v}\r\n"
    body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{fname}\"\r\n"
             f"Content-Type: application/octet-stream\r\n\r\n{content}\r\n--{boundary}--\r\n")
    h = headers(r, "/upload", {"Content-Type": f"multipart/form-data; boundary={boundary}"})
    return item("upload", n, "POST", r.choice(["/upload", "/api/v1/files", "/account/avatar"]), h, body)


def post(r, n):
    lang = r.choice(list(CODE))
    md = (f"## {sentence(r, 5)}\n\n{r.choice(PROSE)} See [the docs](https://docs.example.com/guide?v=2#setup) "
          f"and **bold** or _italic_ text.\n\n```{lang}\n{r.choice(CODE[lang])}\n```\n\n"
          f"- item one\n- item *two* (optional)\n\n> {r.choice(PROSE)}\n")
    if r.random() < 0.5:
        fields = [("title", sentence(r, 6)), ("body", md), ("tags", ",".join(r.sample(list(CODE), 2))),
                  ("draft", r.choice(["0", "1"]))]
        return item("post", n, "POST", r.choice(["/posts/new", "/forum/reply", "/wiki/edit"]), headers(r, "/posts"),
                    urllib.parse.urlencode(fields))
    h = headers(r, "/posts", {"Content-Type": "application/json"})
    return item("post", n, "POST", "/api/v1/posts", h, json.dumps({"title": sentence(r, 6), "markdown": md}))


def login(r, n):
    who = name(r)
    fields = [("username", who.split()[0].lower()), ("password", r.choice(["hunter2", "P@ssw0rd!", "correct horse battery staple",
                                                                          "it's-a-secret", "Zx#9$k&1"])),
              ("remember", r.choice(["on", "off"])), ("redirect", r.choice(["/account", "/cart?from=login", "/"]))]
    return item("login", n, "POST", r.choice(["/login", "/account/login", "/wp-login.php"]), headers(r, "/login"),
                urllib.parse.urlencode(fields))


KINDS = [(search, 0.22), (browse, 0.18), (form, 0.16), (api, 0.16), (upload, 0.08), (post, 0.12), (login, 0.08)]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--count", type=int, default=2400)
    ap.add_argument("--seed", type=int, default=20240501)
    a = ap.parse_args()
    r = random.Random(a.seed)
    makers = [k for k, _ in KINDS]
    weights = [w for _, w in KINDS]
    for n in range(a.count):
        print(json.dumps(r.choices(makers, weights)[0](r, n), ensure_ascii=False))


if __name__ == "__main__":
    main()
