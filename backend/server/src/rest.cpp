/*
 * Translates REST requests on tables, views and rpc/ functions into parameterized SQL and runs it
 * under the caller's role. handle routes each path to table or rpc and turns every thrown error
 * kind into a JSON error response. Builder turns the parsed Query (filters, order, limits, embeds)
 * into SQL text, collects the $N parameters in call order, and resolves embeds through the
 * catalog's foreign keys. run_transaction applies the settings built by caller_context, then
 * either sends all statements as one pipelined transaction on a connection named after that
 * context, or runs them one by one inside pg::transaction. Rows come back as JSON arrays built by
 * json_agg, which rows_response passes on or unwraps into one object.
 */
#include "rest.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "util.hpp"

namespace halvane {

using nlohmann::json;
using namespace halvane::rest;

namespace {

// Thrown by fail and caught in RestHandler::handle, which sends `body` with `status`; the status
// is not always an error code (an ambiguous embed uses 300).
struct RestError {
  int status;
  json body;
};

// The error shape always carries all four keys; absent details and hint serialize as JSON null.
json error_body(const std::string& code, const std::string& message, const json& details = nullptr,
                const json& hint = nullptr) {
  return {{"code", code}, {"details", details}, {"hint", hint}, {"message", message}};
}

[[noreturn]] void fail(int status, const std::string& code, const std::string& message, const json& details = nullptr,
                       const json& hint = nullptr) {
  throw RestError{status, error_body(code, message, details, hint)};
}

// The columns a query may refer to: a table or view, or the rows a function returns.
struct Shape {
  std::string name;
  // Not owned: points into a Relation or Function of the catalog snapshot, so a Shape must not
  // outlive that snapshot.
  const std::vector<Column>* columns;
  // Linear search by exact name; nullptr tells callers to report a missing column.
  const Column* column(const std::string& n) const {
    for (const auto& c : *columns)
      if (c.name == n) return &c;
    return nullptr;
  }
};

// count_exact is also set by count=planned and count=estimated, so every count request gets an
// exact count.
struct Prefer {
  bool representation = false, minimal = false, count_exact = false, missing_default = false;
  bool merge = false, ignore = false, rollback = false;
};

// Splits on commas and trims each item; unknown items are ignored. An empty header runs the loop
// once with an empty item and returns all flags false.
Prefer parse_prefer(const std::string& header) {
  Prefer p;
  size_t b = 0;
  // `<=` lets the last item (the one after the final comma, or the whole header) be read; b then
  // passes the end and ends the loop.
  while (b <= header.size()) {
    size_t e = header.find(',', b);
    if (e == std::string::npos) e = header.size();
    std::string item = trim(std::string_view(header).substr(b, e - b));
    if (item == "return=representation") p.representation = true;
    else if (item == "return=minimal") p.minimal = true;
    else if (item == "count=exact" || item == "count=planned" || item == "count=estimated") p.count_exact = true;
    else if (item == "missing=default") p.missing_default = true;
    else if (item == "resolution=merge-duplicates") p.merge = true;
    else if (item == "resolution=ignore-duplicates") p.ignore = true;
    else if (item == "tx=rollback") p.rollback = true;
    b = e + 1;
  }
  return p;
}

// Builds a Postgres array literal with every element quoted and `"` or `\` escaped, e.g. ["a*b",
// "c\"d"] with like set gives {"a%b","c\"d"}; like turns `*` into the `%` wildcard.
std::string array_literal(const std::vector<std::string>& items, bool like) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (like && c == '*') c = '%';
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// Accepts an optional leading minus and then at least one digit: "-12" and "7" pass, "", "-" and
// "1a" fail.
bool all_digits(const std::string& s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  return i < s.size() && std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Holds the parameters in the order they are added, so the SQL it returns is valid only with this
// object's `params`; callers must pass both together.
class Builder {
 public:
  Builder(const Catalog& cat, const Query& q) : cat_(cat), q_(q) {}
  pg::Params params;

  // Each call appends one value and returns its placeholder, e.g. the third call returns "$3". A
  // returned placeholder can appear more than once in the SQL text without adding a parameter.
  std::string param(std::string v) {
    params.emplace_back(std::move(v));
    return "$" + std::to_string(params.size());
  }
  // Yields _t1, _t2, … for embeds; callers name the root _t0. The counter is also used for the _e
  // subquery names, so no two aliases repeat.
  std::string fresh_alias() { return "_t" + std::to_string(++aliases_); }
  std::string table_ref(const std::string& name) const { return pg::quote_ident(cat_.schema) + "." + pg::quote_ident(name); }

  // Fails with 42703 for an unknown column. Each JSON path step becomes -> or ->> with its key as
  // a parameter, e.g. data, path [a, 0 as text] gives _t0."data"->$1::text->>$2::int.
  std::string column_ref(const Shape& s, const std::string& alias, const Field& f) {
    if (!s.column(f.name)) fail(400, "42703", "column " + s.name + "." + f.name + " does not exist");
    std::string out = alias + "." + pg::quote_ident(f.name);
    for (const auto& step : f.path) {
      out += step.as_text ? "->>" : "->";
      // An all-digit key is cast to int so it indexes a JSON array; any other key is an object
      // key.
      out += all_digits(step.key) ? param(step.key) + "::int" : param(step.key) + "::text";
    }
    return out;
  }

  // Recurses through and/or groups, joining children with the group's operator and wrapping each
  // group in parentheses so precedence survives nesting.
  std::string condition(const Shape& s, const std::string& alias, const Condition& c) {
    if (auto* tree = std::get_if<std::shared_ptr<Logic>>(&c)) {
      const Logic& l = **tree;
      std::string out;
      for (const auto& child : l.children) {
        if (!out.empty()) out += l.is_and ? " and " : " or ";
        out += condition(s, alias, child);
      }
      // A group with no children becomes "(true)", or "not (true)" when negated.
      if (out.empty()) out = "true";
      out = "(" + out + ")";
      return l.negated ? "not " + out : out;
    }
    const Filter& f = std::get<Filter>(c);
    std::string lhs = column_ref(s, alias, f.field);
    std::string sql;
    static const std::map<std::string, std::string> ops = {
        {"eq", "="},   {"neq", "<>"},  {"gt", ">"},       {"gte", ">="},     {"lt", "<"},    {"lte", "<="},
        {"like", "like"}, {"ilike", "ilike"}, {"match", "~"}, {"imatch", "~*"}, {"isdistinct", "is distinct from"},
        {"cs", "@>"},  {"cd", "<@"},   {"ov", "&&"},      {"sl", "<<"},      {"sr", ">>"},   {"nxl", "&<"},
        {"nxr", "&>"}, {"adj", "-|-"}};
    // like/ilike values use `*` as the wildcard in the request and are translated to `%` both here
    // and in quantified lists.
    bool like = f.op == "like" || f.op == "ilike";
    if (f.op == "in") {
      // An empty in-list matches nothing, so it becomes false instead of an `any` over an empty
      // array.
      sql = f.list.empty() ? "false" : lhs + " = any(" + param(array_literal(f.list, false)) + ")";
    } else if (f.op == "is") {
      if (f.value == "null") sql = lhs + " is null";
      else if (f.value == "not_null") sql = lhs + " is not null";
      else sql = lhs + " is " + f.value;  // true, false, unknown: validated by the parser
    } else if (f.op == "fts" || f.op == "plfts" || f.op == "phfts" || f.op == "wfts") {
      static const std::map<std::string, std::string> fn = {{"fts", "to_tsquery"},
                                                            {"plfts", "plainto_tsquery"},
                                                            {"phfts", "phraseto_tsquery"},
                                                            {"wfts", "websearch_to_tsquery"}};
      // The column is looked up again here to see its type; column_ref has already failed if it
      // does not exist.
      const Column* col = s.column(f.field.name);
      // The config placeholder string is used twice below but holds one parameter, so to_tsvector
      // and the query function see the same regconfig.
      std::string cfg = f.fts_config.empty() ? "" : param(f.fts_config) + "::regconfig, ";
      // A plain tsvector column is matched directly; anything else, including a JSON path into a
      // tsvector column, is converted with to_tsvector over its text.
      std::string vec = (col && col->type == "tsvector" && f.field.path.empty())
                            ? lhs
                            : "to_tsvector(" + cfg + lhs + "::text)";
      sql = vec + " @@ " + fn.at(f.op) + "(" + cfg + param(f.value) + ")";
    } else if (!f.quantifier.empty()) {
      // A quantified operator such as eq(any) becomes e.g. `x = any($2)` with the list sent as one
      // array literal; ops.at throws for an operator that is not in the table.
      sql = lhs + " " + ops.at(f.op) + " " + f.quantifier + "(" + param(array_literal(f.list, like)) + ")";
    } else {
      std::string v = f.value;
      if (like) std::replace(v.begin(), v.end(), '*', '%');
      sql = lhs + " " + ops.at(f.op) + " " + param(v);
    }
    // A negated filter wraps the whole comparison, so `not (x = $1)`.
    return f.negated ? "not (" + sql + ")" : sql;
  }

  // `extra` conditions (join conditions, !inner existence tests) come first, then the node's own
  // filters; all are joined with and, and nothing is emitted when there are none.
  std::string where(const Shape& s, const std::string& alias, const std::string& path,
                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> parts = extra;
    auto it = q_.nodes.find(path);
    if (it != q_.nodes.end())
      for (const auto& c : it->second.conditions) parts.push_back(condition(s, alias, c));
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? " where " : " and ") + p;
    return out;
  }

  // The node's own limit and offset replace the defaults passed in, which the root uses for the
  // Range header; -1 means none.
  std::string order_limit(const Shape& s, const std::string& alias, const std::string& path, long long limit = -1,
                          long long offset = -1) {
    std::string out;
    auto it = q_.nodes.find(path);
    if (it != q_.nodes.end()) {
      for (const auto& t : it->second.order) {
        out += out.empty() ? " order by " : ", ";
        out += column_ref(s, alias, t.field) + (t.desc ? " desc" : " asc");
        // nulls 1 asks for nulls first and 2 for nulls last; any other value leaves the database
        // default.
        if (t.nulls == 1) out += " nulls first";
        if (t.nulls == 2) out += " nulls last";
      }
      if (it->second.limit >= 0) limit = it->second.limit;
      if (it->second.offset >= 0) offset = it->second.offset;
    }
    // Limit and offset go in as bigint parameters rather than inline text.
    if (limit >= 0) out += " limit " + param(std::to_string(limit)) + "::bigint";
    if (offset >= 0) out += " offset " + param(std::to_string(offset)) + "::bigint";
    return out;
  }

  // The projection of `items` over `s` (aliased `alias`), with embedded resources as subqueries.
  // Conditions of !inner embeds are appended to `inner`.
  std::string projection(const Shape& s, const std::string& alias, const std::vector<SelectItem>& items,
                         const std::string& path, std::vector<std::string>& inner) {
    // Marks this path as used, so check_paths accepts filters aimed at it.
    used_paths_.insert(path);
    // No select list means all columns of the alias, with no embeds.
    if (items.empty()) return alias + ".*";
    std::string out;
    for (const auto& item : items) {
      if (item.kind == SelectItem::Kind::Embed) {
        std::string part = embed(s, alias, item, path, inner);
        // An embed that only filters returns an empty part and adds nothing to the list.
        if (!part.empty()) out += (out.empty() ? "" : ", ") + part;
        continue;
      }
      if (!out.empty()) out += ", ";
      if (item.kind == SelectItem::Kind::Star) {
        out += alias + ".*";
      } else if (item.kind == SelectItem::Kind::Column) {
        // The output name is the alias if given, else the last JSON path key, else the column
        // name; e.g. data->a->b is named b.
        std::string name = item.alias.empty() ? (item.field.path.empty() ? item.field.name : item.field.path.back().key)
                                              : item.alias;
        std::string ref = column_ref(s, alias, item.field);
        // A cast wraps the whole reference, path included.
        if (!item.cast.empty()) ref = "(" + ref + ")::" + item.cast;
        out += ref + " as " + pg::quote_ident(name);
      }
    }
    // When every item was a filtering embed, a placeholder column keeps the select list from being
    // empty.
    return out.empty() ? "1 as \"_\"" : out;
  }

  // Call after all projections: any query node whose path no projection or embed marked is
  // reported as PGRST108, so a filter on a misspelled embed fails instead of being ignored.
  void check_paths() const {
    for (const auto& [path, node] : q_.nodes) {
      (void)node;
      if (!path.empty() && !used_paths_.count(path))
        fail(400, "PGRST108", "'" + path + "' is not an embedded resource in this request", nullptr,
             "Verify that '" + path + "' is included in the 'select' query parameter.");
    }
  }

 private:
  struct Link {
    const ForeignKey* fk;
    bool to_one;
    bool forward;  // the parent holds the foreign key
  };

  // Collects every foreign key between `from` and the embedded relation that the hint allows; none
  // fails with PGRST200, and more than one fails with 300 and lists the candidates.
  Link resolve(const std::string& from, const SelectItem& item) const {
    std::vector<Link> found;
    // With no hint every key matches; otherwise the hint may name the constraint or any of its
    // columns on either side.
    auto hinted = [&](const ForeignKey& fk) {
      if (item.hint.empty() || item.hint == fk.name) return true;
      return std::find(fk.from_cols.begin(), fk.from_cols.end(), item.hint) != fk.from_cols.end() ||
             std::find(fk.to_cols.begin(), fk.to_cols.end(), item.hint) != fk.to_cols.end();
    };
    const Relation* target = cat_.relation(item.relation);
    for (const auto& fk : cat_.foreign_keys) {
      if (!hinted(fk)) continue;
      // The parent holds the key, so the embed is always to-one.
      if (fk.from == from && fk.to == item.relation) found.push_back({&fk, true, true});
      // For a self-referencing key the reverse direction is skipped when the same key was just
      // added forward, so one key does not count as two relationships.
      if (fk.to == from && fk.from == item.relation && !(fk.from == fk.to && !found.empty() && found.back().fk == &fk)) {
        // A reverse link is to-one only when the child's key columns are, in any order, one of its
        // unique keys; otherwise it is one-to-many.
        bool unique = target && std::any_of(target->unique_keys.begin(), target->unique_keys.end(),
                                            [&](const auto& k) {
                                              return std::is_permutation(k.begin(), k.end(), fk.from_cols.begin(),
                                                                         fk.from_cols.end());
                                            });
        found.push_back({&fk, unique, false});
      }
    }
    if (found.empty())
      fail(400, "PGRST200",
           "Could not find a relationship between '" + from + "' and '" + item.relation + "' in the schema cache",
           "Searched for a foreign key relationship between '" + from + "' and '" + item.relation +
               "' in the schema '" + cat_.schema + "', but no matches were found.");
    if (found.size() > 1) {
      json details = json::array();
      for (const auto& l : found)
        details.push_back({{"cardinality", l.to_one ? "many-to-one" : "one-to-many"},
                           {"embedding", from + " with " + item.relation},
                           {"relationship", l.fk->name}});
      // Ambiguity answers 300 with the candidates in details, as the hint asks the client to pick
      // one by name!hint.
      fail(300, "PGRST201",
           "Could not embed because more than one relationship was found for '" + from + "' and '" + item.relation + "'",
           details, "Try changing '" + item.relation + "' to one of the relationships listed in the details (name!hint).");
    }
    return found.front();
  }

  std::string embed(const Shape& parent, const std::string& palias, const SelectItem& item, const std::string& path,
                    std::vector<std::string>& inner) {
    // Spread embeds are refused outright.
    if (item.spread) fail(400, "PGRST100", "spread embeds are not supported by this server");
    const Relation* target = cat_.relation(item.relation);
    if (!target)
      fail(400, "PGRST200",
           "Could not find a relationship between '" + parent.name + "' and '" + item.relation + "' in the schema cache");
    // Fails by throwing when no relationship or more than one is found.
    Link link = resolve(parent.name, item);
    std::string name = item.alias.empty() ? item.relation : item.alias;
    // Child paths join names with dots, e.g. an embed named items under orders has the path
    // orders.items; query nodes are keyed the same way.
    std::string child_path = path.empty() ? name : path + "." + name;
    std::string a = fresh_alias();
    Shape cs{target->name, &target->columns};
    std::vector<std::string> join;
    // Pairs the key columns by position; forward links compare the child's referenced columns to
    // the parent's key columns, reverse links the other way round.
    for (size_t i = 0; i < link.fk->from_cols.size(); ++i) {
      if (link.forward)
        join.push_back(a + "." + pg::quote_ident(link.fk->to_cols[i]) + " = " + palias + "." +
                       pg::quote_ident(link.fk->from_cols[i]));
      else
        join.push_back(a + "." + pg::quote_ident(link.fk->from_cols[i]) + " = " + palias + "." +
                       pg::quote_ident(link.fk->to_cols[i]));
    }
    // An !inner embed adds an exists test on a separate alias to the parent's conditions, with the
    // child's own filters, so parents without matching children are dropped.
    if (item.inner) {
      std::string a2 = fresh_alias();
      std::vector<std::string> conds2;
      for (auto j : join) {
        // Same join on a second alias for the existence test.
        size_t pos;
        while ((pos = j.find(a + ".")) != std::string::npos) j.replace(pos, a.size() + 1, a2 + ".");
        conds2.push_back(j);
      }
      inner.push_back("exists (select 1 from " + table_ref(target->name) + " " + a2 + where(cs, a2, child_path, conds2) +
                      ")");
    }
    // An embed without columns only filters its parent.
    if (item.children.empty()) {
      // Marked as used even though projection is never called for it, so its filters are accepted.
      used_paths_.insert(child_path);
      return "";
    }
    std::vector<std::string> child_inner;
    std::string proj = projection(cs, a, item.children, child_path, child_inner);
    std::vector<std::string> conds = join;
    conds.insert(conds.end(), child_inner.begin(), child_inner.end());
    std::string body = "select " + proj + " from " + table_ref(target->name) + " " + a + where(cs, a, child_path, conds);
    // The derived-table name takes the next alias number, so it differs from every _t alias.
    std::string e = "_e" + std::to_string(++aliases_);
    // A to-one embed gives one JSON object, or SQL null when no row matches; ordering and limits
    // of its path are not applied.
    if (link.to_one)
      return "(select row_to_json(" + e + ") from (" + body + " limit 1) " + e + ") as " + pg::quote_ident(name);
    // A to-many embed gives a JSON array, `[]` when nothing matches, with the path's order and
    // limit applied inside the subquery.
    return "(select coalesce(json_agg(" + e + "), '[]') from (" + body + order_limit(cs, a, child_path) + ") " + e +
           ") as " + pg::quote_ident(name);
  }

  const Catalog& cat_;
  const Query& q_;
  int aliases_ = 0;
  std::set<std::string> used_paths_;
};

// Returns "" when the claim is missing or not a string.
std::string claim(const Caller& caller, const char* name) {
  auto it = caller.claims.find(name);
  return it != caller.claims.end() && it->is_string() ? it->get<std::string>() : "";
}

// Transaction-local variant of caller_context for the given request.
std::pair<std::string, pg::Params> request_context(const Request& req, const Caller& caller, int timeout_ms) {
  return caller_context(caller.role, caller.claims.dump(), claim(caller, "sub"), claim(caller, "session_id"), timeout_ms,
                        &req);
}

// Names everything request_context sets, so a connection left in that state can serve the same context again.
std::string context_name(const Request& req, const Caller& caller, const std::string& claims_json, int timeout_ms) {
  // Each part is written as its length, a colon and its text, e.g. role anon gives "4:anon", so no
  // two different tuples give the same name.
  std::string out;
  for (const std::string& part : {caller.role, claims_json, std::to_string(timeout_ms), req.method, req.path})
    out += std::to_string(part.size()) + ":" + part;
  return out;
}

// Used inside pg::transaction, so the settings last only for that transaction.
void set_request_context(pg::Connection& c, const Request& req, const Caller& caller, int timeout_ms) {
  auto [sql, params] = request_context(req, caller, timeout_ms);
  c.query(sql, params);
}

// Runs the statements in one transaction under the caller's role. Without a check that may need a
// rollback after seeing the rows, the whole transaction goes in one round trip. That path sets the caller's
// context for the connection's session and names it on the connection: a later request with the same context
// (role, claims, method, path) that gets the connection skips setting it again, and a user of the pool for
// anything else gets the connection reset (pg::Pool::acquire).
template <class Fn>
Response run_transaction(pg::Pool& pool, int timeout_ms, const Request& req, const Caller& caller,
                         const std::vector<std::pair<std::string, pg::Params>>& statements, bool pipelined, Fn&& respond) {
  // The pipelined path gives up the chance to roll back after seeing rows, so only callers without
  // such a check ask for it.
  if (pipelined) {
    std::string claims_json = caller.claims.dump();
    std::string context = context_name(req, caller, claims_json, timeout_ms);
    pg::Lease c = pool.acquire_for(context);
    // A connection already named with this context still holds these session settings, so setting
    // them again is skipped.
    bool set = c->context() != context;
    std::vector<std::pair<std::string, pg::Params>> all;
    // for_session true makes the settings outlast the transaction, which is what lets the
    // connection be reused under this name.
    if (set)
      all.push_back(caller_context(caller.role, std::move(claims_json), claim(caller, "sub"), claim(caller, "session_id"),
                                   timeout_ms, &req, true));
    else if (caller.role == "authenticated")  // a session may end between two requests with the same token
      all.push_back({"select auth.require_live_session($1, $2)", {caller.role, claim(caller, "session_id")}});
    // The number of leading statements this function added, whose results the caller must not see.
    size_t lead = all.size();
    all.insert(all.end(), statements.begin(), statements.end());
    // Until it succeeds, the session may be in either state (a failure rolls the new settings back).
    c->set_context("unsettled");  // no context name looks like this: names start with a length
    auto results = c->pipeline_transaction(all);
    c->set_context(context);
    // Drops the results of the added leading statement so `respond` gets one result per caller
    // statement, in order.
    results.erase(results.begin(), results.begin() + static_cast<long>(lead));
    return respond(results);
  }
  // Here respond runs inside the transaction, so a throw from it (single-object count mismatch,
  // tx=rollback) happens before the commit.
  return pg::transaction(pool, [&](pg::Connection& c) {
    set_request_context(c, req, caller, timeout_ms);
    std::vector<pg::Result> results;
    for (const auto& [sql, params] : statements) results.push_back(c.query(sql, params));
    return respond(results);
  });
}

// -1 in either field means not given.
struct Range {
  long long offset = -1, limit = -1;
};

// Reads the header as FROM-TO, e.g. "0-9" gives offset 0 and limit 10, and "5-" gives offset 5
// with no limit. A header without a dash is ignored.
Range parse_range(const Request& req) {
  Range r;
  std::string h = req.header("range");
  if (h.empty()) return r;
  size_t dash = h.find('-');
  if (dash == std::string::npos) return r;
  std::string a = trim(h.substr(0, dash)), b = trim(h.substr(dash + 1));
  // Only non-negative numbers of at most 18 digits pass, which keeps std::stoll and the
  // subtraction below from overflowing.
  auto number = [](const std::string& t) { return !t.empty() && t.size() <= 18 && all_digits(t) && t[0] != '-'; };
  if (!number(a) || (!b.empty() && !number(b)))
    fail(416, "PGRST103", "Requested range not satisfiable", "the Range header must be rows=FROM-TO with numbers below 10^18");
  r.offset = std::stoll(a);
  // A TO below FROM, e.g. "9-5", gives limit 0 instead of a negative one.
  if (!b.empty()) r.limit = std::max(0LL, std::stoll(b) - r.offset + 1);
  return r;
}

// A substring test, so any Accept value mentioning the object media type asks for one object.
bool wants_single(const Request& req) {
  return req.header("accept").find("application/vnd.pgrst.object") != std::string::npos;
}

std::string content_range(long long offset, long long rows, long long total) {
  std::string t = total < 0 ? "*" : std::to_string(total);
  if (rows <= 0) return "*/" + t;
  return std::to_string(offset) + "-" + std::to_string(offset + rows - 1) + "/" + t;
}

// Builds the response body for rows aggregated as a JSON array, or the one object for single requests.
Response rows_response(int status, const Request& req, std::string array, long long rows) {
  Response r;
  r.status = status;
  // Single-object requests must have exactly one row, else 406; the object is cut from between the
  // outer brackets of the array text.
  if (wants_single(req)) {
    if (rows != 1)
      fail(406, "PGRST116", "Cannot coerce the result to a single JSON object",
           "The result contains " + std::to_string(rows) + " rows");
    // Works because json_agg output has the array's brackets as its first and last bracket
    // characters.
    size_t b = array.find('['), e = array.rfind(']');
    r.body = array.substr(b + 1, e - b - 1);
    r.set("Content-Type", "application/vnd.pgrst.object+json; charset=utf-8");
  } else {
    r.body = std::move(array);
    r.set("Content-Type", "application/json; charset=utf-8");
  }
  return r;
}

// Only the one exposed schema may be named in either profile header; an absent header is accepted.
void check_profile(const Request& req, const std::string& schema) {
  for (const char* h : {"accept-profile", "content-profile"}) {
    std::string v = req.header(h);
    if (!v.empty() && v != schema)
      fail(406, "PGRST106", "Invalid schema: " + v, nullptr, "Only the following schemas are exposed: " + schema);
  }
}

// Clients never choose the values of columns the Backend numbers (so nobody can squat the next ids).
void refuse_numbered(const Column& col, const Caller& caller) {
  // service_role is the only role allowed to set these columns.
  if (col.numbered && caller.role != "service_role")
    fail(400, "428C9", "cannot insert a non-DEFAULT value into column \"" + col.name + "\"", nullptr,
         "The Backend numbers these rows; leave the column out.");
}

json parse_body(const Request& req) {
  // A blank or whitespace-only body counts as an empty object rather than a parse error.
  if (trim(req.body).empty()) return json::object();
  json j = parse_json(req.body);
  // parse_json signals failure with a discarded value instead of throwing.
  if (j.is_discarded()) fail(400, "PGRST102", "Empty or invalid json (or nested too deeply)");
  return j;
}

}  // namespace

// Builds one select that runs set_config for role, claims, sub, claim role and statement timeout,
// plus request method and path when `req` is given. For an anon request the parameters are role,
// claims, sub, timeout, method, path ($1–$6); for authenticated the session id is $5 and method
// and path move to $6 and $7.
std::pair<std::string, pg::Params> caller_context(const std::string& role, std::string claims_json, const std::string& sub,
                                                  const std::string& session, int timeout_ms, const Request* req,
                                                  bool for_session) {
  // Two statement texts per shape: only the authenticated role has a session to look up.
  bool check_session = role == "authenticated";
  // set_config's third argument: true limits a setting to the current transaction, false keeps it
  // for the connection's session.
  std::string local = for_session ? "false" : "true";
  // The authenticated role first checks its session through auth.require_live_session; other roles
  // skip it, so their parameter list has no session id.
  std::string sql = check_session ? "select auth.require_live_session($1, $5), " : "select ";
  // A comma goes in before every set_config except the first, found by whether the SQL so far ends
  // with a space.
  for (const auto& [name, value] : {std::pair<const char*, const char*>{"role", "$1"}, {"request.jwt.claims", "$2"},
                                    {"request.jwt.claim.sub", "$3"}, {"request.jwt.claim.role", "$1"},
                                    {"statement_timeout", "$4"}})
    sql += std::string(sql.back() == ' ' ? "" : ", ") + "set_config('" + name + "', " + value + ", " + local + ")";
  // A negative timeout is sent as 0.
  pg::Params params{role, std::move(claims_json), sub, std::to_string(std::max(0, timeout_ms))};
  if (check_session) params.emplace_back(session);
  if (req) {
    size_t n = params.size();
    sql += ", set_config('request.method', $" + std::to_string(n + 1) + ", " + local + "), set_config('request.path', $" +
           std::to_string(n + 2) + ", " + local + ")";
    params.emplace_back(req->method);
    params.emplace_back(req->path);
  }
  return {std::move(sql), std::move(params)};
}

void act_as(pg::Connection& c, const Caller& caller, int timeout_ms) {
  auto [sql, params] =
      caller_context(caller.role, caller.claims.dump(), claim(caller, "sub"), claim(caller, "session_id"), timeout_ms);
  c.query(sql, params);
}

// Maps a Postgres SQLSTATE to an HTTP status and wraps the message; empty detail or hint become
// JSON null.
Response postgres_error_response(const std::string& sqlstate, const std::string& message, const std::string& detail,
                                 const std::string& hint, const std::string& role) {
  int status = 500;
  std::string cls = sqlstate.substr(0, 2);
  // Exact codes are tested before classes: 23505 gives 409 although class 23 gives 400, and 42501
  // gives 401 for anon but 403 for others. A raised PTnnn code with nnn from 400 to 599, e.g.
  // PT404, answers that status; codes matching nothing stay 500.
  if (sqlstate == "23503" || sqlstate == "23505") status = 409;
  else if (sqlstate == "42501") status = role == "anon" ? 401 : 403;
  else if (sqlstate == "42883" || sqlstate == "42P01") status = 404;
  else if (sqlstate == "25006") status = 405;
  else if (sqlstate == "P0001") status = 400;
  else if (sqlstate == "P0002") status = 404;  // no_data_found
  else if (sqlstate == "57014") status = 503;  // statement timeout
  else if (sqlstate.size() == 5 && sqlstate.rfind("PT", 0) == 0 && all_digits(sqlstate.substr(2)) &&
           sqlstate[2] >= '4' && sqlstate[2] <= '5')
    status = std::stoi(sqlstate.substr(2));  // a procedure choosing its HTTP status
  else if (cls == "08" || cls == "53") status = 503;
  else if (cls == "54") status = 413;
  else if (cls == "22" || cls == "23" || cls == "42" || cls == "2B" || cls == "21") status = 400;
  else if (cls == "28" || cls == "0L" || cls == "0P") status = 403;
  return Response::json(status, error_body(sqlstate, message, detail.empty() ? json(nullptr) : json(detail),
                                           hint.empty() ? json(nullptr) : json(hint)));
}

// Every error path returns a response: each thrown kind below is converted, and a thrown Response
// is the rollback response itself.
Response RestHandler::handle(const Request& req, const std::string& path, const Caller& caller) {
  try {
    // rpc/NAME calls a function; any other path must be one plain name without slashes.
    if (path.rfind("rpc/", 0) == 0) return rpc(req, path.substr(4), caller);
    if (path.empty() || path.find('/') != std::string::npos)
      fail(404, "PGRST125", "Invalid path specified in request URL");
    return table(req, path, caller);
  } catch (const RestError& e) {
    return Response::json(e.status, e.body);
  } catch (const Response& r) {  // Prefer: tx=rollback
    return r;
  } catch (const ParseError& e) {
    return Response::json(400, error_body("PGRST100", e.what(), e.details));
  } catch (const pg::Error& e) {
    return postgres_error_response(e.sqlstate, e.what(), e.detail, e.hint, caller.role);
  } catch (const nlohmann::json::exception&) {
    // json exceptions reaching here are reported as text that is not valid UTF-8.
    return Response::json(400, error_body("PGRST100", "request text is not valid UTF-8"));
  }
}

Response RestHandler::table(const Request& req, const std::string& name, const Caller& caller) {
  auto cat = catalog_.get();
  check_profile(req, cat->schema);
  const Relation* rel = cat->relation(name);
  // An unknown name triggers one catalog reload and a second lookup, so relations created after
  // the last load are found.
  if (!rel && catalog_.reload()) {
    cat = catalog_.get();
    rel = cat->relation(name);
  }
  if (!rel)
    fail(404, "PGRST205", "Could not find the table '" + cat->schema + "." + name + "' in the schema cache");
  // Parse failures throw ParseError, which handle answers with 400.
  Query q = parse_query(parse_query_string(req.query));
  Prefer prefer = parse_prefer(req.header("prefer"));
  Shape shape{rel->name, &rel->columns};
  const std::string m = req.method;

  // One statement returns the page as JSON text, the number of rows in the page and the exact
  // total (-1 unless a count was asked for).
  if (m == "GET" || m == "HEAD") {
    Range range = parse_range(req);
    Builder b(*cat, q);
    std::vector<std::string> inner;
    // The projection runs first so its !inner conditions are ready for the where clause.
    std::string proj = b.projection(shape, "_t0", q.select, "", inner);
    std::string where = b.where(shape, "_t0", "", inner);
    auto root = q.nodes.find("");
    // The offset reported in Content-Range follows the same rule as order_limit: an offset in the
    // query wins over the Range header.
    long long offset = root != q.nodes.end() && root->second.offset >= 0 ? root->second.offset : range.offset;
    // Range limit and offset are only defaults; limit or offset in the query string replace them.
    std::string tail = b.order_limit(shape, "_t0", "", range.limit, range.offset);
    b.check_paths();
    // The exact count reuses the same conditions (and parameters) in a second subquery.
    std::string count_expr = prefer.count_exact
                                 ? "(select count(*) from " + b.table_ref(rel->name) + " _t0" + where + ")"
                                 : "-1::bigint";
    // count(*) over the limited subquery counts the rows actually returned, while the count
    // subquery ignores order and limit.
    std::string sql = "select coalesce(json_agg(_j), '[]')::text, count(*), " + count_expr + " from (select " + proj +
                      " from " + b.table_ref(rel->name) + " _t0" + where + tail + ") _j";
    return run_transaction(pool_, statement_timeout_ms_, req, caller, {{sql, b.params}}, true, [&](std::vector<pg::Result>& res) {
      auto& r = res[0];
      // Columns 1 and 2 hold the page size and the total.
      long long rows = std::stoll(r.get(0, 1));
      long long total = std::stoll(r.get(0, 2));
      Response resp = rows_response(200, req, r.get(0, 0), rows);
      long long off = std::max(0LL, offset);
      // 206 marks a partial page only when the total is known and rows remain after this page;
      // single-object answers keep 200.
      if (total >= 0 && off + rows < total && !wants_single(req)) resp.status = 206;
      resp.set("Content-Range", content_range(off, rows, total));
      if (m == "HEAD") resp.body.clear();
      return resp;
    });
  }

  // Mutation statements all alias the table as _t0 so filters and the returned projection share
  // one alias.
  if (m == "POST" || m == "PATCH" || m == "DELETE") {
    // Rows come back when representation is asked for, or when a select is given without
    // return=minimal.
    const bool want_rows = prefer.representation || (q.has_select && !prefer.minimal);
    std::string returning = want_rows ? " returning _t0.*" : "";
    // Wraps the statement in a CTE so the returned rows can be projected (with embeds) and
    // aggregated like a read.
    auto wrap = [&](Builder& b, const std::string& stmt) {
      if (!want_rows) return stmt;
      std::vector<std::string> inner;
      std::string proj = b.projection(shape, "_t0", q.select, "", inner);
      // The path "\x01" matches no query node, so only the !inner conditions of embeds filter the
      // returned rows; the root filters have already been applied by the statement.
      std::string where = inner.empty() ? "" : b.where(shape, "_t0", "\x01", inner);
      return "with _w as (" + stmt + ") select coalesce(json_agg(_j), '[]')::text, count(*) from (select " + proj +
             " from _w _t0" + where + ") _j";
    };
    std::vector<std::pair<std::string, pg::Params>> statements;

    if (m == "POST") {
      json body = parse_body(req);
      // A single object is treated as a one-row array.
      if (body.is_object()) body = json::array({body});
      if (!body.is_array()) fail(400, "PGRST102", "Empty or invalid json");
      for (const auto& row : body)
        if (!row.is_object()) fail(400, "PGRST102", "All object keys must match");
      // Column sets: the `columns` parameter, or the keys of the rows (grouped when missing keys take defaults).
      std::vector<std::pair<std::vector<std::string>, json>> groups;
      auto wanted = [&](const std::string& k) {
        return q.columns.empty() || std::find(q.columns.begin(), q.columns.end(), k) != q.columns.end();
      };
      // Example: rows {a, b} and {a} make two groups and two insert statements, so the second
      // row's b takes its column default instead of null.
      if (prefer.missing_default) {
        // Keys a row leaves out take their column defaults: rows are grouped by the keys they carry.
        std::map<std::vector<std::string>, size_t> index;
        for (const auto& row : body) {
          std::vector<std::string> keys;
          for (const auto& [k, v] : row.items())
            if (wanted(k)) keys.push_back(k);
          // Key lists keep the order of the row's keys, so the same keys in a different order form
          // a separate group.
          auto [it, added] = index.try_emplace(keys, groups.size());
          if (added) groups.push_back({keys, json::array()});
          groups[it->second].second.push_back(row);
        }
      } else if (!q.columns.empty()) {
        // With a columns parameter all rows go in one group over exactly those columns; other keys
        // are dropped by the column list.
        groups.push_back({q.columns, body});
      } else {
        // Otherwise the union of all keys is used and json_populate_recordset gives null for keys
        // a row lacks.
        std::vector<std::string> keys;
        for (const auto& row : body)
          for (const auto& [k, v] : row.items())
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
        groups.push_back({keys, body});
      }
      std::vector<std::string> conflict = q.on_conflict;
      // Upserts without on_conflict target the primary key; ignore-duplicates on a table without
      // one falls back to a bare on conflict do nothing.
      if ((prefer.merge || prefer.ignore) && conflict.empty()) conflict = rel->primary_key;
      if (prefer.merge && conflict.empty())
        fail(400, "PGRST100", "upsert needs on_conflict or a primary key on '" + rel->name + "'");
      for (const auto& c : conflict)
        if (!rel->column(c)) fail(400, "42703", "column " + rel->name + "." + c + " does not exist");
      for (auto& [cols, rows] : groups) {
        if (rows.empty()) continue;
        for (const auto& c : cols) {
          const Column* col = rel->column(c);
          if (!col)
            fail(400, "PGRST204", "Could not find the '" + c + "' column of '" + rel->name + "' in the schema cache");
          refuse_numbered(*col, caller);
        }
        Builder b(*cat, q);
        std::string stmt;
        // A group with no columns (rows like {}) can only insert one row of defaults.
        if (cols.empty()) {
          if (rows.size() != 1) fail(400, "PGRST100", "rows without columns can only be inserted one at a time");
          stmt = "insert into " + b.table_ref(rel->name) + " as _t0 default values";
        } else {
          std::string list;
          for (const auto& c : cols) list += (list.empty() ? "" : ", ") + pg::quote_ident(c);
          // The request text is sent as is when it is already the single group's whole array,
          // which avoids dumping the parsed JSON again.
          std::string text = (groups.size() == 1 && q.columns.empty() && body.size() == rows.size() &&
                              trim(req.body).front() == '[')
                                 ? req.body
                                 : rows.dump();
          stmt = "insert into " + b.table_ref(rel->name) + " as _t0 (" + list + ") select " + list +
                 " from json_populate_recordset(null::" + b.table_ref(rel->name) + ", " + b.param(text) + "::json) _v";
        }
        // Merge updates exactly the inserted columns from the excluded row; ignore, or a group
        // without columns, does nothing on conflict.
        if (prefer.merge || prefer.ignore) {
          std::string target;
          for (const auto& c : conflict) target += (target.empty() ? "" : ", ") + pg::quote_ident(c);
          stmt += target.empty() ? " on conflict" : " on conflict (" + target + ")";
          if (prefer.ignore || cols.empty()) {
            stmt += " do nothing";
          } else {
            std::string set;
            for (const auto& c : cols) set += (set.empty() ? "" : ", ") + pg::quote_ident(c) + " = excluded." + pg::quote_ident(c);
            stmt += " do update set " + set;
          }
        }
        stmt += returning;
        std::string sql = wrap(b, stmt);
        b.check_paths();
        statements.emplace_back(sql, b.params);
      }
    } else if (m == "PATCH") {
      // Limit and offset are refused here as for deletes.
      auto root = q.nodes.find("");
      if (root != q.nodes.end() && (root->second.limit >= 0 || root->second.offset >= 0))
        fail(400, "PGRST100", "limit and offset are not supported on updates and deletes");
      json body = parse_body(req);
      if (!body.is_object()) fail(400, "PGRST102", "Empty or invalid json");
      Builder b(*cat, q);
      std::string set;
      for (const auto& [k, v] : body.items()) {
        if (!rel->column(k))
          fail(400, "PGRST204", "Could not find the '" + k + "' column of '" + rel->name + "' in the schema cache");
        refuse_numbered(*rel->column(k), caller);
        set += (set.empty() ? "" : ", ") + pg::quote_ident(k) + " = _v." + pg::quote_ident(k);
      }
      // An empty object changes nothing: the answer is an empty result with no database call.
      if (set.empty()) {
        Response r;
        r.status = want_rows ? 200 : 204;
        if (want_rows) r = rows_response(200, req, "[]", 0);
        return r;
      }
      // The raw body is parsed by json_populate_record, and the set list takes only the body's
      // keys from it.
      std::string p = b.param(req.body);
      std::string stmt = "update " + b.table_ref(rel->name) + " as _t0 set " + set +
                         " from json_populate_record(null::" + b.table_ref(rel->name) + ", " + p + "::json) _v" +
                         b.where(shape, "_t0", "") + returning;
      std::string sql = wrap(b, stmt);
      b.check_paths();
      statements.emplace_back(sql, b.params);
    } else {
      auto root = q.nodes.find("");
      if (root != q.nodes.end() && (root->second.limit >= 0 || root->second.offset >= 0))
        fail(400, "PGRST100", "limit and offset are not supported on updates and deletes");
      Builder b(*cat, q);
      // Without filters the where clause is empty, so the statement covers every row the caller's
      // role can see.
      std::string stmt = "delete from " + b.table_ref(rel->name) + " as _t0" + b.where(shape, "_t0", "") + returning;
      std::string sql = wrap(b, stmt);
      b.check_paths();
      statements.emplace_back(sql, b.params);
    }

    // Single-object and tx=rollback requests may throw from respond after seeing the rows, so they
    // use the path where respond runs inside the transaction.
    bool pipelined = !wants_single(req) && !prefer.rollback;
    return run_transaction(pool_, statement_timeout_ms_, req, caller, statements, pipelined, [&](std::vector<pg::Result>& res) {
      std::string merged;
      long long rows = 0;
      for (auto& r : res) {
        if (want_rows) {
          // Each statement's array is cut from its brackets and the pieces joined with commas, so
          // several insert groups answer one array.
          std::string part = r.get(0, 0);
          long long n = std::stoll(r.get(0, 1));
          if (n > 0) {
            size_t b = part.find('['), e = part.rfind(']');
            merged += (merged.empty() ? "" : ",") + part.substr(b + 1, e - b - 1);
          }
          rows += n;
        } else {
          // Without returned rows the count comes from the number of rows each statement affected.
          rows += r.affected();
        }
      }
      // POST answers 201; other methods 200 with rows and 204 without.
      int status = m == "POST" ? 201 : (want_rows ? 200 : 204);
      Response resp;
      if (want_rows) {
        resp = rows_response(status, req, "[" + merged + "]", rows);
      } else {
        resp.status = status;
        if (wants_single(req) && rows != 1)
          fail(406, "PGRST116", "Cannot coerce the result to a single JSON object",
               "The result contains " + std::to_string(rows) + " rows");
      }
      resp.set("Content-Range", prefer.count_exact ? "*/" + std::to_string(rows) : "*/*");
      // Throwing the built response out of the transaction rolls the changes back, and handle
      // returns it unchanged.
      if (prefer.rollback) throw resp;
      return resp;
    });
  }
  fail(405, "PGRST117", "Unsupported HTTP method: " + m);
}

// Function calls: GET and HEAD take arguments from the query string, POST from a JSON object body,
// and any other method fails with 405.
Response RestHandler::rpc(const Request& req, const std::string& name, const Caller& caller) {
  auto cat = catalog_.get();
  check_profile(req, cat->schema);
  // These three lookups are limited per client IP for every role except service_role, answering
  // 429 when over the limit.
  if ((name == "lookup_login_email_by_username" || name == "signup_email_in_use" || name == "signup_username_in_use") &&
      caller.role != "service_role" && !lookups_.allow(req.client_ip))
    return Response::json(429, error_body("over_request_rate_limit", "Too many requests. Try again later."));

  auto params = parse_query_string(req.query);
  json args = json::object();
  bool read_only = req.method == "GET" || req.method == "HEAD";
  if (!read_only) {
    if (req.method != "POST") fail(405, "PGRST117", "Unsupported HTTP method: " + req.method);
    args = parse_body(req);
    if (!args.is_object()) fail(400, "PGRST102", "Empty or invalid json");
  }

  // Picks the first overload whose named arguments cover every given key and every argument
  // without a default; for reads, only query keys that name an argument are taken.
  auto find = [&](const Catalog& c) -> const Function* {
    auto [b, e] = c.functions.equal_range(name);
    for (auto it = b; it != e; ++it) {
      const Function& f = it->second;
      json given = args;
      if (read_only) {
        given = json::object();
        for (const auto& [k, v] : params)
          for (const auto& a : f.args)
            if (a.name == k) given[k] = v;
      }
      bool ok = true;
      for (const auto& item : given.items()) {
        const std::string key = item.key();
        if (std::none_of(f.args.begin(), f.args.end(), [&](const FunctionArg& a) { return a.name == key; })) ok = false;
      }
      for (const auto& a : f.args)
        if (!a.has_default && !given.contains(a.name)) ok = false;
      if (ok) {
        // For reads the matching arguments replace `args`, so the call below uses only them.
        if (read_only) args = given;
        return &f;
      }
    }
    return nullptr;
  };
  // As with tables, a miss triggers one reload and a second search.
  const Function* fn = find(*cat);
  if (!fn && catalog_.reload()) {
    cat = catalog_.get();
    fn = find(*cat);
  }
  // The error names the given keys sorted, leaving out select, order, limit and offset on reads.
  if (!fn) {
    std::vector<std::string> keys;
    if (read_only) {
      for (const auto& [k, v] : params)
        if (k != "select" && k != "order" && k != "limit" && k != "offset") keys.push_back(k);
    } else {
      for (const auto& [k, v] : args.items()) keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    std::string list;
    for (const auto& k : keys) list += (list.empty() ? "" : ", ") + k;
    std::string qualified = cat->schema + "." + name;
    fail(404, "PGRST202",
         keys.empty() ? "Could not find the function " + qualified + " without parameters in the schema cache"
                      : "Could not find the function " + qualified + "(" + list + ") in the schema cache",
         "Searched for the function " + qualified +
             (keys.empty() ? " without parameters" : " with parameter" + std::string(keys.size() > 1 ? "s " : " ") + list) +
             " or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache.");
  }

  std::vector<std::string> skip;
  for (const auto& a : fn->args) skip.push_back(a.name);
  // On reads the argument names are skipped so they are not taken as column filters.
  Query q = parse_query(params, read_only ? skip : std::vector<std::string>{});
  Builder b(*cat, q);
  std::string call_args, record_cols, from_args;
  for (const auto& a : fn->args) {
    // Arguments left out are not passed, so the function's defaults apply.
    if (!args.contains(a.name)) continue;
    call_args += (call_args.empty() ? "" : ", ") + pg::quote_ident(a.name) + " := _a." + pg::quote_ident(a.name);
    record_cols += (record_cols.empty() ? "" : ", ") + pg::quote_ident(a.name) + " " + a.type;
  }
  // json_to_record turns the JSON arguments into one typed row, and the call passes each field by
  // name, e.g. "x" := _a."x".
  if (!record_cols.empty()) from_args = "json_to_record(" + b.param(args.dump()) + "::json) as _a(" + record_cols + ")";
  std::string call = b.table_ref(fn->name) + "(" + call_args + ")";
  std::string sql;
  bool is_void = fn->returns_void;
  // Functions returning rows are read like a table: projection, filters, order and limits all
  // apply.
  if (fn->returns_rows) {
    Shape shape{fn->name, &fn->out_columns};
    std::vector<std::string> inner;
    std::string proj = b.projection(shape, "_t0", q.select, "", inner);
    std::string source = from_args.empty() ? call + " _t0" : from_args + " cross join lateral " + call + " _t0";
    sql = "select coalesce(json_agg(_j), '[]')::text, count(*) from (select " + proj + " from " + source +
          b.where(shape, "_t0", "", inner) + b.order_limit(shape, "_t0", "") + ") _j";
    b.check_paths();
  } else if (fn->returns_set) {
    // Other set-returning functions name their single output column v and aggregate its values.
    std::string source = from_args.empty() ? call + " _t0(v)" : from_args + " cross join lateral " + call + " _t0(v)";
    sql = "select coalesce(json_agg(_t0.v), '[]')::text, count(*) from " + source;
  } else if (is_void) {
    // A void call still selects a second column so every shape has a column 1.
    sql = "select " + call + ", 1" + (from_args.empty() ? "" : " from " + from_args);
  } else {
    sql = "select to_json(" + call + ")::text, 1" + (from_args.empty() ? "" : " from " + from_args);
  }

  // Single-object answers need the ordinary transaction so the count check can still roll back.
  return run_transaction(pool_, statement_timeout_ms_, req, caller, {{sql, b.params}}, !wants_single(req), [&](std::vector<pg::Result>& res) {
    auto& r = res[0];
    Response resp;
    if (is_void) {
      resp.status = 204;
      return resp;
    }
    if (fn->returns_rows && !fn->returns_set) {
      // A function returning one composite answers that object.
      std::string arr = r.get(0, 0);
      long long n = std::stoll(r.get(0, 1));
      // No row answers JSON null with 200.
      if (n == 0) return Response::json(200, nullptr);
      size_t bpos = arr.find('['), e = arr.rfind(']');
      resp.body = arr.substr(bpos + 1, e - bpos - 1);
      resp.set("Content-Type", "application/json; charset=utf-8");
      return resp;
    }
    // Row sets answer an array (or one object for single requests) with an unknown total in
    // Content-Range.
    if (fn->returns_rows || fn->returns_set) {
      resp = rows_response(200, req, r.get(0, 0), std::stoll(r.get(0, 1)));
      resp.set("Content-Range", content_range(0, std::stoll(r.get(0, 1)), -1));
      if (req.method == "HEAD") resp.body.clear();
      return resp;
    }
    // A scalar function returning SQL null answers the JSON text null.
    resp.body = r.null(0, 0) ? "null" : r.get(0, 0);
    resp.set("Content-Type", "application/json; charset=utf-8");
    return resp;
  });
}

}  // namespace halvane
