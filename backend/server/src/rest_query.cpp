/*
 * Parses the query-string language of the REST endpoints into the structures declared in
 * rest_query.hpp: select lists with embeds, aliases, spreads and casts; column filters; nested
 * and/or logic trees; order terms; column lists; and limit and offset counts. Every entry point
 * wraps its text in a Cursor, a read position over the string whose failures throw ParseError
 * carrying the offset reached. The parsers are recursive descent, with depth capped at kMaxDepth.
 * parse_query routes each parameter by its dotted key, so "items.order" attaches to the embed path
 * "items" while a plain key goes to the root node "".
 */
#include "rest_query.hpp"

#include <algorithm>
#include <cctype>

namespace halvane::rest {

namespace {

// Caps embedding depth, logic-tree depth and the number of dot-separated key components, which
// bounds recursion on hostile input.
constexpr size_t kMaxDepth = 16;
constexpr size_t kMaxNameLength = 128;

// Characters that end an unquoted name; '-' is allowed here, and name() itself stops at "->".
bool is_name_char(char c) {
  switch (c) {
    case ',': case ':': case '(': case ')': case '!': case '"': case '.': case '\0':
    case ' ': case '\t': case '\n': case '\r': case '{': case '}':
      return false;
    default:
      return true;
  }
}

// Holds a reference to the parsed text, so the string must outlive the cursor; `what` names the
// parameter in error messages.
struct Cursor {
  const std::string& s;
  size_t i = 0;
  std::string what;  // for error messages

  bool done() const { return i >= s.size(); }
  // Past the end this returns '\0', so look-ahead never needs a bounds check and '\0' never
  // matches a delimiter.
  char peek(size_t k = 0) const { return i + k < s.size() ? s[i + k] : '\0'; }
  bool starts(const char* lit) const { return s.compare(i, std::char_traits<char>::length(lit), lit) == 0; }
  [[noreturn]] void fail(const std::string& detail) const {
    throw ParseError("failed to parse " + what + " (" + s + ")", detail + " at position " + std::to_string(i));
  }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected \"") + c + "\"");
    ++i;
  }
  // A quoted name or value: "..." with backslash escapes.
  std::string quoted() {
    // A backslash takes the next character literally, so "a\"b" reads as a"b and "a\\b" as a\b.
    expect('"');
    std::string out;
    while (true) {
      if (done()) fail("unterminated quoted text");
      char c = s[i++];
      if (c == '\\') {
        if (done()) fail("unterminated escape");
        out += s[i++];
      } else if (c == '"') {
        return out;
      } else {
        out += c;
      }
    }
  }
  std::string name() {
    if (peek() == '"') {
      std::string n = quoted();
      // A quoted name may contain any delimiter but must be 1 to 128 characters long after
      // unescaping.
      if (n.empty() || n.size() > kMaxNameLength) fail("bad quoted name");
      return n;
    }
    size_t b = i;
    while (!done() && is_name_char(s[i]) && !(s[i] == '-' && peek(1) == '>')) ++i;
    if (i == b) fail("expected a name");
    if (i - b > kMaxNameLength) fail("name too long");
    return s.substr(b, i - b);
  }
  // Reads a column with optional JSON steps: "data->a->>b" gives name "data", then key "a" as JSON
  // and key "b" as text.
  Field field() {
    Field f;
    f.name = name();
    while (starts("->")) {
      JsonStep step;
      i += 2;
      if (peek() == '>') {
        step.as_text = true;
        ++i;
      }
      step.key = name();
      f.path.push_back(std::move(step));
    }
    return f;
  }
};

// Accepts a lowercase identifier of at most 63 characters, optionally ending in "[]": "int4[]" and
// "_text" pass, while "Text", "1x" and "[]" fail.
bool valid_cast(const std::string& t) {
  if (t.empty() || t.size() > 63) return false;
  std::string base = t;
  if (base.size() > 2 && base.compare(base.size() - 2, 2, "[]") == 0) base.resize(base.size() - 2);
  if (base.empty() || !(std::islower(static_cast<unsigned char>(base[0])) || base[0] == '_')) return false;
  return std::all_of(base.begin(), base.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_';
  });
}

std::vector<SelectItem> select_list(Cursor& c, size_t depth);

SelectItem select_item(Cursor& c, size_t depth) {
  SelectItem item;
  // "*" takes no alias, cast or embed; whatever follows is left for the caller to reject.
  if (c.peek() == '*') {
    ++c.i;
    item.kind = SelectItem::Kind::Star;
    return item;
  }
  if (c.starts("...")) {
    c.i += 3;
    item.spread = true;
  }
  Field first = c.field();
  // A single ':' marks an alias ("n:name"), while "::" is left for the cast check below.
  if (c.peek() == ':' && c.peek(1) != ':') {
    if (!first.path.empty()) c.fail("an alias must be a plain name");
    ++c.i;
    item.alias = first.name;
    first = c.field();
  }
  if (c.peek() == '!' || c.peek() == '(') {
    if (!first.path.empty()) c.fail("an embedded resource must be a plain name");
    item.kind = SelectItem::Kind::Embed;
    item.relation = first.name;
    // Hints repeat freely, as in "author!fk_x!inner(...)": "inner" and "left" toggle the join
    // type, the last of them winning, and at most one other word is kept as the hint.
    while (c.peek() == '!') {
      ++c.i;
      std::string h = c.name();
      if (h == "inner")
        item.inner = true;
      else if (h == "left")
        item.inner = false;
      else if (item.hint.empty())
        item.hint = h;
      else
        c.fail("more than one hint");
    }
    if (depth + 1 > kMaxDepth) c.fail("embedding too deep");
    c.expect('(');
    // "rel()" is accepted and leaves children empty.
    if (c.peek() != ')') item.children = select_list(c, depth + 1);
    c.expect(')');
    return item;
  }
  // Reached only when no "!" or "(" followed, so a spread on a plain column is refused here.
  if (item.spread) c.fail("\"...\" must precede an embedded resource");
  item.kind = SelectItem::Kind::Column;
  item.field = std::move(first);
  if (c.peek() == ':' && c.peek(1) == ':') {
    c.i += 2;
    size_t b = c.i;
    while (!c.done() && c.peek() != ',' && c.peek() != ')') ++c.i;
    item.cast = c.s.substr(b, c.i - b);
    if (!valid_cast(item.cast)) c.fail("invalid cast type");
  }
  return item;
}

// Stops at the first item not followed by ','; the caller decides whether leftover text is an
// error.
std::vector<SelectItem> select_list(Cursor& c, size_t depth) {
  std::vector<SelectItem> items;
  while (true) {
    items.push_back(select_item(c, depth));
    if (c.peek() == ',') {
      ++c.i;
      continue;
    }
    return items;
  }
}

const char* kOperators[] = {"eq", "neq", "gt", "gte", "lt", "lte", "like", "ilike", "match", "imatch",
                            "is", "isdistinct", "in", "cs", "cd", "ov", "sl", "sr", "nxl", "nxr", "adj",
                            "fts", "plfts", "phfts", "wfts"};

bool known_operator(const std::string& op) {
  return std::any_of(std::begin(kOperators), std::end(kOperators), [&](const char* k) { return op == k; });
}
// Only these operators accept the (any)/(all) modifier, whose operand is then a "{...}" list.
bool quantifiable(const std::string& op) {
  return op == "eq" || op == "neq" || op == "gt" || op == "gte" || op == "lt" || op == "lte" || op == "like" ||
         op == "ilike" || op == "match" || op == "imatch";
}
bool is_fts(const std::string& op) { return op == "fts" || op == "plfts" || op == "phfts" || op == "wfts"; }

// Items of "(a,b,"c,d")" or "{a,b}".
std::vector<std::string> item_list(Cursor& c, char open, char close) {
  // "()" gives an empty list; unquoted items run to the next ',' or closer, so "(a,b,"c,d")" gives
  // a, b and c,d.
  c.expect(open);
  std::vector<std::string> out;
  if (c.peek() == close) {
    ++c.i;
    return out;
  }
  while (true) {
    if (c.peek() == '"') {
      out.push_back(c.quoted());
    } else {
      size_t b = c.i;
      while (!c.done() && c.peek() != ',' && c.peek() != close) ++c.i;
      out.push_back(c.s.substr(b, c.i - b));
    }
    if (c.peek() == ',') {
      ++c.i;
      continue;
    }
    c.expect(close);
    return out;
  }
}

// Reads "[not.]op[(q)].operand". `embedded` means the operand ends at the next ',' or ')' of the
// enclosing logic tree.
Filter operation(Cursor& c, const Field& field, bool embedded) {
  Filter f;
  f.field = field;
  if (c.starts("not.")) {
    c.i += 4;
    f.negated = true;
  }
  // The operator name is the run of letters, so in "gte.5" it is "gte" and the '.' is checked
  // after any modifier.
  size_t b = c.i;
  while (!c.done() && std::isalpha(static_cast<unsigned char>(c.peek()))) ++c.i;
  f.op = c.s.substr(b, c.i - b);
  if (!known_operator(f.op)) c.fail("unknown operator \"" + f.op + "\"");
  // The parenthesised modifier is either a text search configuration made of letters, digits and
  // '_' for fts operators, or any/all for quantifiable ones; anything else fails.
  if (c.peek() == '(') {
    ++c.i;
    size_t q = c.i;
    while (!c.done() && c.peek() != ')') ++c.i;
    std::string inside = c.s.substr(q, c.i - q);
    c.expect(')');
    if (is_fts(f.op)) {
      if (inside.empty() || !std::all_of(inside.begin(), inside.end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
          }))
        c.fail("invalid text search configuration");
      f.fts_config = inside;
    } else if ((inside == "any" || inside == "all") && quantifiable(f.op)) {
      f.quantifier = inside;
    } else {
      c.fail("invalid operator modifier");
    }
  }
  c.expect('.');
  auto scalar = [&]() {
    // A top-level filter value takes the rest of the string verbatim, commas included; inside a
    // logic tree it ends at a ',' or closer at bracket depth 0, so in "or=(a.eq.{1,2},b.eq.3)" the
    // first value is "{1,2}".
    if (embedded && c.peek() == '"') return c.quoted();
    size_t s0 = c.i;
    if (!embedded) {
      c.i = c.s.size();
      return c.s.substr(s0);
    }
    int depth = 0;
    while (!c.done()) {
      char ch = c.peek();
      if ((ch == '(' || ch == '{' || ch == '[')) ++depth;
      if ((ch == ')' || ch == '}' || ch == ']')) {
        if (depth == 0) break;
        --depth;
      }
      if (ch == ',' && depth == 0) break;
      ++c.i;
    }
    return c.s.substr(s0, c.i - s0);
  };
  if (f.op == "in") {
    f.list = item_list(c, '(', ')');
  } else if (!f.quantifier.empty()) {
    f.list = item_list(c, '{', '}');
  } else {
    f.value = scalar();
    // The value is lowercased, so "is.NULL" is stored as "null"; only the five listed words pass.
    if (f.op == "is") {
      std::string v;
      for (char ch : f.value) v += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (v != "null" && v != "not_null" && v != "true" && v != "false" && v != "unknown")
        c.fail("\"is\" takes null, not_null, true, false or unknown");
      f.value = v;
    }
  }
  // Only a top-level filter must consume the whole string; inside a tree, logic_body checks what
  // follows.
  if (!embedded && !c.done()) c.fail("unexpected text after the value");
  return f;
}

std::shared_ptr<Logic> logic_body(Cursor& c, bool is_and, bool negated, size_t depth) {
  if (depth > kMaxDepth) c.fail("logic tree too deep");
  auto tree = std::make_shared<Logic>();
  tree->is_and = is_and;
  tree->negated = negated;
  c.expect('(');
  while (true) {
    bool neg = false;
    // Skips just "not." and leaves "and("/"or(" to the branch below; "not." before a plain filter
    // is instead handled inside operation as a negated operator.
    if (c.starts("not.and(") || c.starts("not.or(")) {
      c.i += 4;
      neg = true;
    }
    if (c.starts("and(") || c.starts("or(")) {
      bool sub_and = c.peek() == 'a';
      // Advances past "and" or "or" but not the '(', which the recursive call expects.
      c.i += sub_and ? 3 : 2;
      tree->children.emplace_back(logic_body(c, sub_and, neg, depth + 1));
    } else {
      if (neg) c.fail("expected a logic tree after not.");
      Field f = c.field();
      c.expect('.');
      tree->children.emplace_back(operation(c, f, true));
    }
    if (c.peek() == ',') {
      ++c.i;
      continue;
    }
    c.expect(')');
    return tree;
  }
}

long long parse_count(const std::string& key, const std::string& v) {
  // Up to 18 digits always fits in a long long, so std::stoll cannot overflow; "0" is accepted and
  // signs are not.
  if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char ch) {
        return std::isdigit(static_cast<unsigned char>(ch));
      }))
    throw ParseError("failed to parse " + key + " (" + v + ")", "expected a non-negative integer");
  return std::stoll(v);
}

}  // namespace

std::vector<SelectItem> parse_select(const std::string& text) {
  Cursor c{text, 0, "select parameter"};
  // An empty select yields no items, yet parse_query still sets has_select.
  if (text.empty()) return {};
  auto items = select_list(c, 0);
  if (!c.done()) c.fail("unexpected text");
  return items;
}

Field parse_field(const std::string& text) {
  Cursor c{text, 0, "column name"};
  Field f = c.field();
  if (!c.done()) c.fail("unexpected text");
  return f;
}

Filter parse_filter(const Field& field, const std::string& value) {
  Cursor c{value, 0, "filter"};
  return operation(c, field, false);
}

std::shared_ptr<Logic> parse_logic(bool is_and, bool negated, const std::string& value) {
  Cursor c{value, 0, "logic tree"};
  auto tree = logic_body(c, is_and, negated, 0);
  if (!c.done()) c.fail("unexpected text after the logic tree");
  return tree;
}

std::vector<OrderTerm> parse_order(const std::string& text) {
  Cursor c{text, 0, "order"};
  std::vector<OrderTerm> out;
  if (text.empty()) return out;
  while (true) {
    OrderTerm t;
    t.field = c.field();
    // Modifiers can repeat and the last of each kind wins: "name.desc.nullslast" sets desc and
    // nulls = 2, while nullsfirst gives 1.
    while (c.peek() == '.') {
      ++c.i;
      size_t b = c.i;
      while (!c.done() && std::isalpha(static_cast<unsigned char>(c.peek()))) ++c.i;
      std::string m = c.s.substr(b, c.i - b);
      if (m == "asc")
        t.desc = false;
      else if (m == "desc")
        t.desc = true;
      else if (m == "nullsfirst")
        t.nulls = 1;
      else if (m == "nullslast")
        t.nulls = 2;
      else
        c.fail("unknown order modifier \"" + m + "\"");
    }
    out.push_back(std::move(t));
    if (c.peek() == ',') {
      ++c.i;
      continue;
    }
    if (!c.done()) c.fail("unexpected text");
    return out;
  }
}

// Empty text fails with "expected a name" because at least one name is required.
std::vector<std::string> parse_column_list(const std::string& text) {
  Cursor c{text, 0, "column list"};
  std::vector<std::string> out;
  while (true) {
    out.push_back(c.name());
    if (c.peek() == ',') {
      ++c.i;
      continue;
    }
    if (!c.done()) c.fail("unexpected text");
    return out;
  }
}

Query parse_query(const std::vector<std::pair<std::string, std::string>>& params,
                  const std::vector<std::string>& skip) {
  Query q;
  for (const auto& [key, value] : params) {
    // Keys in `skip` are ignored entirely, and their values are never parsed.
    if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
    if (key == "select") {
      q.has_select = true;
      q.select = parse_select(value);
      continue;
    }
    if (key == "on_conflict") {
      q.on_conflict = parse_column_list(value);
      continue;
    }
    if (key == "columns") {
      q.columns = parse_column_list(value);
      continue;
    }
    // Split "a.b.last" into the embed path and the last component (two for not.or / not.and).
    std::vector<std::string> parts;
    // Splits on every '.', so "items.author.limit" gives ["items","author","limit"]; a key that is
    // only a column name gives one part and the root path "".
    size_t b = 0;
    while (true) {
      size_t d = key.find('.', b);
      parts.push_back(key.substr(b, d == std::string::npos ? std::string::npos : d - b));
      if (d == std::string::npos) break;
      b = d + 1;
    }
    for (const auto& p : parts)
      if (p.empty()) throw ParseError("failed to parse parameter (" + key + ")", "empty path component");
    if (parts.size() > kMaxDepth) throw ParseError("failed to parse parameter (" + key + ")", "path too deep");
    std::string last = parts.back();
    bool negated_logic = false;
    // For "items.not.or" the first pop drops "or" and the second drops "not", leaving the path
    // "items" with negated logic.
    if (parts.size() >= 2 && parts[parts.size() - 2] == "not" && (last == "or" || last == "and")) {
      negated_logic = true;
      parts.pop_back();
    }
    parts.pop_back();
    std::string path;
    for (size_t i = 0; i < parts.size(); ++i) path += (i ? "." : "") + parts[i];
    // Repeated order, limit or offset keys for one path overwrite each other, while filters and
    // logic trees accumulate as conditions.
    NodeOptions& node = q.nodes[path];
    if (last == "order") {
      node.order = parse_order(value);
    } else if (last == "limit") {
      node.limit = parse_count(key, value);
    } else if (last == "offset") {
      node.offset = parse_count(key, value);
    } else if (last == "or" || last == "and") {
      node.conditions.emplace_back(parse_logic(last == "and", negated_logic, value));
    } else {
      node.conditions.emplace_back(parse_filter(parse_field(last), value));
    }
  }
  return q;
}

}  // namespace halvane::rest
