"""Expected markup of the administration list pages, built independently of
the server code, and small helpers the admin page tests share."""
import html
import re
from html.parser import HTMLParser
import urllib.parse

TABLE_START = (
    '<table data-cookie-id-table="IdTable" id="table" data-toogle="table" data-filter-control="true" '
    'data-show-search-clear-button="true" data-sortable="true" data-remember-order="true" '
    'data-pagination="true" data-search="true" '
    'data-show-columns="true" data-show-fullscreen="true" data-show-print11="true" '
    'data-show-jump-to="true" data-show-export="true" data-export-types="[\'xlsx\',\'pdf\',\'csv\',\'txt\']" '
    'data-reorderable-columns="true" '
    'data-show-pagination-switch="true" bootstrap-table-sticky-header="true" data-resizable="true" '
    'data-show-toggle="true" data-thead-classes="thead-light" '
    'class="table table-striped table-bordered table-sm"><thead><tr>')

MENU_OPEN = ('<div class="dropdown" align="center">'
             '<button type="button" class="btn btn-default dropdown-toggle" data-toggle="dropdown">'
             '<span class="fa fa-cog"></span></button><div class="dropdown-menu">')
MENU_CLOSE = '</div></div>'
TOOLBAR_HEADER = '<th data-field="toolbar"></th>'


def header(columns, toolbar=True):
    cells = "".join('<th data-field="%s" data-sortable="true" data-filter-control="select" >%s</th>'
                    % (f, c) for f, c in columns)
    return TABLE_START + cells + (TOOLBAR_HEADER if toolbar else "") + "</tr></thead><tbody>"


def cells(values):
    return "".join("<td>%s</td>" % v for v in values)


def link(href, ident, caption, delete=False):
    onclick = ' onclick="return checkDelete();"' if delete else ""
    return '    <a class="dropdown-item"%s href="%s?id=%s">%s</a>' % (onclick, href, ident, caption)


def menu(links):
    return "<td>" + MENU_OPEN + "".join(links) + MENU_CLOSE + "</td>"


def the_table(page_text):
    m = re.search(r"<table.*?</table>", page_text, re.S)
    return m.group(0) if m else None


def field_value(page_text, name):
    """The value attribute of the input named name, unescaped."""
    m = re.search(r'<input[^>]*name="%s"[^>]*value="([^"]*)"' % re.escape(name), page_text)
    return html.unescape(m.group(1)) if m else None


def textarea_value(page_text, name):
    m = re.search(r'<textarea[^>]*name="%s"[^>]*>\n?(.*?)</textarea>' % re.escape(name), page_text, re.S)
    return html.unescape(m.group(1)) if m else None


def checkbox_checked(page_text, name):
    m = re.search(r'<input type="checkbox"[^>]*name="%s"([^>]*)>' % re.escape(name), page_text)
    assert m, "no check box " + name
    return "CHECKED" in m.group(1)


def span(page_text, ident):
    m = re.search(r'<span id="%s">(.*?)</span>' % re.escape(ident), page_text, re.S)
    return html.unescape(m.group(1)) if m else None


def hrefs(page_text):
    return [html.unescape(h) for h in re.findall(r'href="([^"]*)"', page_text)]


def query_id(href):
    """The id a link names, decoded as the server decodes a query."""
    q = urllib.parse.urlsplit(href).query
    return urllib.parse.parse_qs(q, keep_blank_values=True)["id"][0]


def counter(srv, id_type=4):
    """The last identifier issued for a type (the column holds it x 10,000)."""
    return srv.query("SELECT ID FROM ID_GENERATOR WHERE ID_TYPE = ?", (id_type * 10000,))[0]["ID"] // 10000


VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
        "track", "wbr"}


def structure_problems(page_text):
    """Unbalanced tags, duplicate ids and labels naming no control: the faults
    a template edit most easily brings in."""
    problems, stack, ids, label_for = [], [], set(), []

    class P(HTMLParser):
        def handle_starttag(self, tag, attrs):
            a = dict(attrs)
            if "id" in a:
                if a["id"] in ids:
                    problems.append("duplicate id " + a["id"])
                ids.add(a["id"])
            if tag == "label" and "for" in a:
                label_for.append(a["for"])
            if tag not in VOID:
                stack.append(tag)

        def handle_endtag(self, tag):
            if tag in VOID:
                return
            if not stack or stack[-1] != tag:
                problems.append("</%s> closes %s" % (tag, stack[-1] if stack else "nothing"))
                if tag in stack:
                    while stack.pop() != tag:
                        pass
            else:
                stack.pop()

    if not page_text.startswith("<!DOCTYPE html>"):
        problems.append("no HTML5 doctype")
    P(convert_charrefs=True).feed(page_text)
    problems += ["<%s> not closed" % t for t in stack]
    problems += ["label for missing id " + f for f in label_for if f not in ids]
    if any(ord(c) > 127 for c in page_text):
        problems.append("non-ASCII text in the page")
    return problems


def form_fields(page_text):
    """What a browser sends for the first form of a page left as it is: every
    named input with its value (a check box only when ticked, as "on"), every
    textarea's text (the line break right after its opening tag dropped)."""
    fields = []

    class P(HTMLParser):
        in_form = done = False
        area = None

        def handle_starttag(self, tag, attrs):
            a = dict(attrs)
            if self.done:
                return
            if tag == "form":
                self.in_form = True
            elif self.in_form and tag == "input" and a.get("name"):
                kind = (a.get("type") or "text").lower()
                if kind == "checkbox":
                    if "checked" in a:
                        fields.append((a["name"], a.get("value") or "on"))
                elif kind not in ("submit", "button", "reset", "image", "file"):
                    fields.append((a["name"], a.get("value") or ""))
            elif self.in_form and tag == "textarea" and a.get("name"):
                self.area = [a["name"], ""]

        def handle_data(self, data):
            if self.area is not None:
                self.area[1] += data

        def handle_endtag(self, tag):
            if tag == "textarea" and self.area is not None:
                text = self.area[1]
                text = text[2:] if text.startswith("\r\n") else text[1:] if text.startswith("\n") else text
                fields.append((self.area[0], text))
                self.area = None
            elif tag == "form" and self.in_form:
                self.in_form, self.done = False, True

    P(convert_charrefs=True).feed(page_text)
    return fields


def licence_form(**overrides):
    """The fields of a new licence as its form sends them, some replaced."""
    f = {"LICENSE_ID": "-1", "PRODUCT_NAME": "Prod", "LICENSE_TYPE": "Full",
         "REGISTRATION_NAME": "ACME", "LICENSE_KEY": "KEY-1", "CONTROL": "CTRL",
         "NOTES": "", "VALID_FROM": "2026-01-01T00:00:00", "VALID_TO": "2099-12-31T23:59:59"}
    f.update(overrides)
    return f
