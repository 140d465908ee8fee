/*
 * Serves two HTTP functions for signed-in callers and a development payment page. handle routes
 * POST requests for a voice-room token and for a token-pack checkout, and both read the caller
 * from the bearer token. The checkout validates its body with plan_checkout, stores an order row
 * and asks the PaymentProvider where to send the user. LocalPaymentPage points that address at
 * payment_page, which shows the order and pays or cancels it through database functions, then
 * redirects to the order's stored return addresses. The JSON, page and redirect helpers all set
 * no-store caching.
 */
#include "functions.hpp"

#include <cmath>
#include <iostream>

#include "jwt.hpp"
#include "rest.hpp"
#include "util.hpp"

namespace halvane {

using nlohmann::json;

namespace {

struct Pack {
  const char* key;
  const char* label;
  int64_t quantity;
};
// The fixed packs; plan_checkout matches a planKey against these keys exactly.
constexpr Pack kPacks[] = {{"token_pack_100", "100 Tokens", 100},
                           {"token_pack_500", "500 Tokens", 500},
                           {"token_pack_2500", "2,500 Tokens", 2500}};
// One token costs one cent: 500 tokens come to 500 cents, shown as $5.00.
constexpr int64_t kTokenUsdCents = 1;
constexpr int64_t kMaxCustomTokens = 100000;

// Inserts a comma before every third digit counting from the right: 2500 becomes "2,500" and
// 1234567 becomes "1,234,567".
std::string grouped(int64_t n) {
  std::string s = std::to_string(n), out;
  int count = 0;
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    if (count && count % 3 == 0) out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++count;
  }
  return out;
}

std::string usd(int64_t cents) {
  char buf[64];
  // Splits cents into grouped dollars and two-digit cents: 250000 gives "$2,500.00" and 5 gives
  // "$0.05".
  std::snprintf(buf, sizeof buf, "$%s.%02lld", grouped(cents / 100).c_str(), static_cast<long long>(cents % 100));
  return buf;
}

// Escapes the five HTML-special characters, so stored text and URLs can go into element text and
// double-quoted attributes.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Response fn_json(int status, const json& body) {
  Response r = Response::json(status, body);
  r.set("Cache-Control", "no-store");
  return r;
}

Response fn_error(int status, const std::string& message) { return fn_json(status, {{"error", message}}); }

// The signed-in caller of a function call (Authorization: Bearer access token), or nothing.
std::optional<Caller> signed_in(const Request& req, const std::string& secret) {
  std::string authz = req.header("authorization");
  // Eight or more characters are needed to hold "Bearer " plus a token; the scheme is compared
  // case-insensitively.
  if (authz.size() <= 7 || to_lower(authz.substr(0, 7)) != "bearer ") return std::nullopt;
  auto v = jwt::verify(trim(authz.substr(7)), secret, now_seconds());
  // Only a token that jwt::verify accepts at the current time, with the authenticated role and a
  // string subject, counts. Anything else is treated as not signed in.
  if (!v.error.empty() || v.claims.value("role", "") != "authenticated" || !v.claims.contains("sub") ||
      !v.claims["sub"].is_string())
    return std::nullopt;
  Caller c;
  c.role = "authenticated";
  c.claims = v.claims;
  return c;
}

// Rejects control characters below 0x20 and DEL. Bytes from 0x80 up pass, so UTF-8 text is
// allowed.
bool plain_text(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Each page is self-contained: the content security policy allows only inline styles, and framing
// is refused by both CSP and X-Frame-Options.
Response page(int status, const std::string& title, const std::string& body_html) {
  Response r;
  r.status = status;
  r.body = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
           "content=\"width=device-width,initial-scale=1\"><title>" + html_escape(title) +
           "</title><style>body{font:16px system-ui,sans-serif;background:#111318;color:#e8e8ee;display:flex;"
           "justify-content:center;padding:48px 16px}main{background:#1c1f26;border-radius:12px;padding:32px;"
           "max-width:420px;width:100%}h1{font-size:20px;margin:0 0 4px}p{color:#a8abb8}dl{display:grid;"
           "grid-template-columns:auto auto;gap:8px 16px;margin:24px 0}dd{margin:0;text-align:right;font-weight:600}"
           "form{display:inline}button{font:inherit;border:0;border-radius:8px;padding:10px 20px;margin-right:8px;"
           "cursor:pointer}.pay{background:#5865f2;color:#fff}.cancel{background:#2b2f3a;color:#e8e8ee}"
           "a{color:#8ea1ff}</style></head><body><main>" + body_html + "</main></body></html>";
  r.set("Content-Type", "text/html; charset=utf-8");
  r.set("Cache-Control", "no-store");
  r.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  r.set("X-Frame-Options", "DENY");
  r.set("Referrer-Policy", "no-referrer");
  return r;
}

Response redirect(const std::string& to) {
  Response r;
  // 303 makes the browser follow with a GET, so the Pay or Cancel form POST ends as a plain page
  // load at the return address.
  r.status = 303;
  r.set("Location", to);
  r.set("Cache-Control", "no-store");
  return r;
}

}  // namespace

CheckoutPlan plan_checkout(const json& body) {
  CheckoutPlan p;
  if (!body.is_object()) {
    p.error = "Invalid request body.";
    return p;
  }
  // kind must equal this exact string; a missing or non-string kind fails the comparison.
  if (body.value("kind", json()) != json("platform_token_pack")) {
    p.error = "Unsupported checkout kind.";
    return p;
  }
  json key = body.value("planKey", json());
  if (!key.is_string()) {
    p.error = "Unknown token pack.";
    return p;
  }
  p.plan_key = key.get<std::string>();
  // A match fills label and quantity. A key that matches nothing leaves quantity 0, which is
  // caught below.
  for (const Pack& pack : kPacks)
    if (p.plan_key == pack.key) {
      p.label = pack.label;
      p.quantity = pack.quantity;
    }
  if (p.plan_key == "custom_token_pack") {
    json q = body.value("quantity", json());
    double v = q.is_number() ? q.get<double>() : NAN;
    // The quantity is read as a double so that fractions and out-of-range numbers can be rejected:
    // 2.5 fails the floor test, 0 and 100001 fail the range, and 100000.0 passes.
    if (!std::isfinite(v) || v != std::floor(v) || v < 1 || v > kMaxCustomTokens) {
      p.error = "Quantity must be a whole number of tokens from 1 to 100,000.";
      return p;
    }
    p.quantity = static_cast<int64_t>(v);
    // For example, 1 gives "1 Token" and 2500 gives "2,500 Tokens".
    p.label = grouped(p.quantity) + (p.quantity == 1 ? " Token" : " Tokens");
  } else if (!p.quantity) {
    p.error = "Unknown token pack.";
    return p;
  }
  p.amount_cents = p.quantity * kTokenUsdCents;
  return p;
}

std::string LocalPaymentPage::checkout_url(const CheckoutOrder& order) {
  // base_url_ is called for each order; the path it builds leads to payment_page.
  return base_url_() + "/pay/checkout/" + order.id;
}

FunctionsHandler::FunctionsHandler(pg::Pool& pool, std::string jwt_secret, VoiceConfig voice,
                                   std::unique_ptr<PaymentProvider> payments,
                                   std::function<bool(const std::string&)> return_url_allowed)
    : pool_(pool), secret_(std::move(jwt_secret)), voice_(std::move(voice)), payments_(std::move(payments)),
      return_url_allowed_(std::move(return_url_allowed)) {}

Response FunctionsHandler::handle(const Request& req, const std::string& name) {
  try {
    // Only these two names exist. Both require POST, and any other name gets 404 whatever the
    // method.
    if (name == "livekit-token" || name == "create-platform-checkout") {
      if (req.method != "POST") return fn_error(405, "Method not allowed");
      return name == "livekit-token" ? livekit_token(req) : create_checkout(req);
    }
    return fn_error(404, "Function not found");
  } catch (const pg::Error& e) {
    if (e.sqlstate == "PT401") return fn_error(401, "Not authenticated");  // the caller's session has ended
    // Only database errors are caught here. Their text goes to the log and never to the client.
    std::cerr << "[functions] " << name << ": " << e.what() << "\n";
    return fn_error(500, "Internal error");
  }
}

Response FunctionsHandler::livekit_token(const Request& req) {
  auto caller = signed_in(req, secret_);
  if (!caller) return fn_error(401, "Not authenticated");
  json body = parse_json(req.body);
  if (!body.is_object() || !body.value("roomName", json()).is_string()) return fn_error(400, "roomName is required");
  std::string room = body["roomName"];
  // roomName must be 1 to 256 plain characters. A bad participantName is not an error; it falls
  // back to "User".
  if (room.empty() || room.size() > 256 || !plain_text(room)) return fn_error(400, "Invalid roomName");
  std::string name = body.value("participantName", json()).is_string() ? trim(body["participantName"].get<std::string>()) : "";
  if (name.empty() || name.size() > 128 || !plain_text(name)) name = "User";
  // The permission check runs in a transaction acting as the caller, so the database function sees
  // the caller's identity.
  bool allowed = pg::transaction(pool_, [&](pg::Connection& c) {
    act_as(c, *caller);
    return c.query("select public.can_join_voice_room($1)", {room}).get(0, 0) == "t";
  });
  if (!allowed) return fn_error(403, "Not allowed to join this room");
  std::string identity = caller->claims["sub"];  // never the identity the body names
  int64_t now = now_seconds();
  // The token is issued by the voice API key and valid from now for token_ttl seconds. It grants
  // join, publish, subscribe and data rights in that one room only, and jti repeats the identity.
  json claims = {{"iss", voice_.api_key},
                 {"sub", identity},
                 {"jti", identity},
                 {"name", name},
                 {"nbf", now},
                 {"exp", now + voice_.token_ttl},
                 {"video",
                  {{"room", room}, {"roomJoin", true}, {"canPublish", true}, {"canSubscribe", true}, {"canPublishData", true}}}};
  return fn_json(200, {{"token", jwt::sign(claims, voice_.api_secret)}, {"url", voice_.url}});
}

Response FunctionsHandler::create_checkout(const Request& req) {
  auto caller = signed_in(req, secret_);
  if (!caller) return fn_error(401, "Not authenticated");
  json body = parse_json(req.body);
  CheckoutPlan plan = plan_checkout(body);
  if (!plan.error.empty()) return fn_error(400, plan.error);
  // Missing or non-string return addresses become empty and are then rejected below. The check
  // also rejects addresses over 2048 bytes, with control characters or spaces, or refused by
  // return_url_allowed_.
  std::string success = body.value("successUrl", json()).is_string() ? body["successUrl"].get<std::string>() : "";
  std::string cancel = body.value("cancelUrl", json()).is_string() ? body["cancelUrl"].get<std::string>() : "";
  for (const std::string* u : {&success, &cancel})
    if (u->empty() || u->size() > 2048 || !plain_text(*u) || u->find(' ') != std::string::npos || !return_url_allowed_(*u))
      return fn_error(400, "Return addresses must point to the app.");
  std::optional<std::string> server_id;
  // serverId is kept only when it is an integer; otherwise server_id stays empty.
  if (body.contains("serverId") && body["serverId"].is_number_integer()) server_id = std::to_string(body["serverId"].get<int64_t>());
  // The random id is the only handle payment_page needs to find the order; user_id is the token's
  // subject.
  CheckoutOrder order{random_token(32), caller->claims["sub"], plan.plan_key, plan.label, plan.quantity, plan.amount_cents};
  // The row is written before the provider URL is built, so the payment page can already find the
  // order.
  pg::transaction(pool_, [&](pg::Connection& c) {
    c.query("insert into public.token_purchases (id, user_id, kind, plan_key, server_id, quantity, amount_cents, "
            "success_url, cancel_url, provider) values ($1, $2::uuid, 'platform_token_pack', $3, $4::bigint, $5::int, "
            "$6::int, $7, $8, $9)",
            {order.id, order.user_id, order.plan_key, server_id, std::to_string(order.quantity),
             std::to_string(order.amount_cents), success, cancel, payments_->name()});
  });
  return fn_json(200, {{"url", payments_->checkout_url(order)}});
}

Response FunctionsHandler::payment_page(const Request& req, const std::string& rest) {
  // rest is the id, optionally followed by /pay or /cancel; without a slash the action is empty.
  size_t slash = rest.find('/');
  std::string id = rest.substr(0, slash);
  std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
  // Ids that are not 22 to 64 letters, digits, '-' or '_' get the same 404 page as unknown ids,
  // without a database query.
  bool ok_id = id.size() >= 22 && id.size() <= 64 &&
               id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
  auto missing = [] { return page(404, "Checkout not found", "<h1>Checkout not found</h1><p>This checkout does not exist.</p>"); };
  if (!ok_id) return missing();
  try {
    // The database functions decide the outcome. Status paid redirects to the success address and
    // canceled to the cancel address; any other status shows the expired page with 410.
    if (req.method == "POST" && (action == "pay" || action == "cancel")) {
      pg::Result r = pg::transaction(pool_, [&](pg::Connection& c) {
        return action == "pay" ? c.query("select status, success_url, cancel_url from public.complete_token_purchase($1)", {id})
                               : c.query("select status, success_url, cancel_url from public.cancel_token_purchase($1)", {id});
      });
      if (r.rows() == 0) return missing();
      std::string status = r.get(0, 0);
      if (status == "paid") return redirect(r.get(0, 1));
      if (status == "canceled") return redirect(r.get(0, 2));
      return page(410, "Checkout expired",
                  "<h1>Checkout expired</h1><p>No payment was taken.</p><p><a href=\"" + html_escape(r.get(0, 2)) +
                      "\">Return to Halvane</a></p>");
    }
    // Any other method, or an unknown action, gets the not-found page.
    if ((req.method != "GET" && req.method != "HEAD") || !action.empty()) return missing();
    pg::Result r = pg::transaction(pool_, [&](pg::Connection& c) {
      return c.query("select t.plan_key, t.quantity, t.amount_cents, t.status, t.expires_at < now(), t.success_url, "
                     "t.cancel_url, coalesce(u.display_name, u.username, '') from public.token_purchases t "
                     "join public.users u on u.auth_id = t.user_id where t.id = $1",
                     {id});
    });
    if (r.rows() == 0) return missing();
    int64_t quantity = std::stoll(r.get(0, 1)), cents = std::stoll(r.get(0, 2));
    std::string status = r.get(0, 3);
    std::string label = grouped(quantity) + (quantity == 1 ? " Token" : " Tokens");
    std::string summary = "<dl><dt>Item</dt><dd>" + html_escape(label) + "</dd><dt>Account</dt><dd>" +
                          html_escape(r.get(0, 7)) + "</dd><dt>Total</dt><dd>" + usd(cents) + "</dd></dl>";
    if (status == "paid")
      return page(200, "Payment complete",
                  "<h1>Payment complete</h1>" + summary + "<p><a href=\"" + html_escape(r.get(0, 5)) + "\">Return to Halvane</a></p>");
    // An order past expires_at is shown as closed, like a canceled one. Only an unexpired order in
    // any other status gets the Pay and Cancel forms.
    if (status == "canceled" || r.get(0, 4) == "t")
      return page(200, "Checkout closed",
                  "<h1>Checkout closed</h1><p>No payment was taken.</p><p><a href=\"" + html_escape(r.get(0, 6)) +
                      "\">Return to Halvane</a></p>");
    // The forms post back under this same path, so their submissions reach the POST branch above.
    std::string base = "/pay/checkout/" + id;
    return page(200, "Checkout",
                "<h1>Checkout</h1><p>Local payment page for development: no money moves.</p>" + summary +
                    "<form method=\"post\" action=\"" + base + "/pay\"><button class=\"pay\" type=\"submit\">Pay</button></form>"
                    "<form method=\"post\" action=\"" + base + "/cancel\"><button class=\"cancel\" type=\"submit\">Cancel</button></form>");
  } catch (const pg::Error& e) {
    // Database errors are logged and answered with a generic page that reveals no details.
    std::cerr << "[payments] " << e.what() << "\n";
    return page(500, "Checkout error", "<h1>Something went wrong</h1><p>No payment was taken.</p>");
  }
}

}  // namespace halvane
