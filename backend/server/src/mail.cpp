/*
 * Delivers outgoing e-mail in one of two ways: through an SMTP relay when an SMTP URL is
 * configured, or otherwise as a row in auth.dev_mailbox on the caller's connection. send picks the
 * path. relay runs a minimal SMTP dialogue over a blocking socket and checks the first digit of
 * each reply. mailbox reads the table back through the pool, optionally filtered by recipient, and
 * returns it as JSON or as an HTML page.
 */
#include "mail.hpp"

#include <boost/asio.hpp>
#include <iostream>

#include "util.hpp"

namespace halvane {

using nlohmann::json;
namespace asio = boost::asio;

void Mailer::send(pg::Connection& c, const std::string& to, const std::string& subject, const std::string& text,
                  const std::vector<std::string>& links) {
  // With a relay configured nothing is stored, and a relay failure is only logged, so send returns
  // normally to its caller.
  if (!smtp_url_.empty()) {
    try {
      relay(to, subject, text);
    } catch (const std::exception& e) {
      std::cerr << "[mail] relay failed for a message: " << e.what() << "\n";
    }
    return;
  }
  c.query("insert into auth.dev_mailbox (recipient, subject, body, links) values ($1, $2, $3, $4::jsonb)",
          {to, subject, text, json(links).dump()});
}

// Plain SMTP (smtp://host[:port]) to a local relay.
void Mailer::relay(const std::string& to, const std::string& subject, const std::string& text) {
  std::string rest = smtp_url_.substr(smtp_url_.find("://") == std::string::npos ? 0 : smtp_url_.find("://") + 3);
  std::string host = rest, port = "25";
  if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (auto slash = port.find('/'); slash != std::string::npos) port.resize(slash);
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  asio::connect(sock, asio::ip::tcp::resolver(io).resolve(host, port));
  asio::streambuf buf;
  // Reads reply lines until one whose fourth character is not '-', which marks the last line of a
  // multi-line reply; a line shorter than four characters or not starting with the expected digit
  // aborts the send.
  auto expect = [&](char code) {
    while (true) {
      asio::read_until(sock, buf, "\r\n");
      std::istream is(&buf);
      std::string line;
      std::getline(is, line);
      if (line.size() < 4 || line[0] != code) throw std::runtime_error("SMTP: " + line);
      if (line[3] != '-') return;
    }
  };
  auto say = [&](const std::string& s) { asio::write(sock, asio::buffer(s + "\r\n")); };
  // CR and LF become spaces, so addresses and the subject cannot add extra lines to the dialogue
  // or the headers.
  auto clean = [](std::string s) {
    for (auto& ch : s)
      if (ch == '\r' || ch == '\n') ch = ' ';
    return s;
  };
  expect('2');
  say("EHLO localhost");
  expect('2');
  say("MAIL FROM:<" + clean(from_) + ">");
  expect('2');
  say("RCPT TO:<" + clean(to) + ">");
  expect('2');
  say("DATA");
  expect('3');
  std::string body;
  // A bare LF becomes CRLF, and a '.' right after a newline is doubled, so a line of the body
  // cannot end the DATA section early.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) body += '\r';
    body += text[i];
    if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == '.') body += '.';
  }
  say("From: " + clean(from_) + "\r\nTo: " + clean(to) + "\r\nSubject: " + clean(subject) +
      "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n.");
  expect('2');
  say("QUIT");
  expect('2');
}

static std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

Response Mailer::mailbox(const Request& req) {
  std::string to;
  for (const auto& [k, v] : parse_query_string(req.query))
    if (k == "to") to = to_lower(v);
  pg::Lease c = pool_.acquire();
  auto r = c->query(
      "select coalesce(json_agg(json_build_object('id', id, 'to', recipient, 'subject', subject, 'text', body, "
      "'links', links, 'time', to_char(created_at at time zone 'utc', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')) "
      "order by id), '[]')::text from auth.dev_mailbox where $1 = '' or lower(recipient) = $1",
      {to});
  std::string accept = req.header("accept");
  // Clients that do not ask for text/html get the aggregated JSON array exactly as the database
  // built it.
  if (accept.find("text/html") == std::string::npos) {
    Response resp;
    resp.body = r.get(0, 0);
    resp.set("Content-Type", "application/json; charset=utf-8").set("Cache-Control", "no-store");
    return resp;
  }
  std::string html =
      "<!doctype html><meta charset=utf-8><title>Mailbox</title>"
      "<style>body{font:14px system-ui,sans-serif;margin:2rem;max-width:60rem}article{border:1px solid #8884;"
      "border-radius:8px;padding:1rem;margin:1rem 0}pre{white-space:pre-wrap}small{opacity:.7}</style>"
      "<h1>Mailbox</h1>";
  auto list = parse_json(r.get(0, 0));
  if (!list.is_array()) list = json::array();
  if (list.empty()) html += "<p>No e-mail yet.</p>";
  // Newest first: the array is ordered by id ascending and walked backwards, and every field and
  // link is HTML-escaped before it is inserted.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const auto& m = *it;
    html += "<article><small>" + html_escape(m["time"].get<std::string>()) + " &middot; to " +
            html_escape(m["to"].get<std::string>()) + "</small><h2>" + html_escape(m["subject"].get<std::string>()) +
            "</h2><pre>" + html_escape(m["text"].get<std::string>()) + "</pre>";
    for (const auto& l : m["links"]) {
      std::string link = html_escape(l.get<std::string>());
      html += "<p><a href=\"" + link + "\">" + link + "</a></p>";
    }
    html += "</article>";
  }
  Response resp;
  resp.body = html;
  resp.set("Content-Type", "text/html; charset=utf-8").set("Cache-Control", "no-store");
  return resp;
}

}  // namespace halvane
