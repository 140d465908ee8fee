// Parser for the REST query protocol: select lists with embeds, filters, logic trees, order,
// limit/offset. Pure: it produces a syntax tree; names are checked against the catalogue later.
#pragma once
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace halvane::rest {

struct ParseError : std::runtime_error {
  std::string details;
  ParseError(const std::string& message, std::string details_)
      : std::runtime_error(message), details(std::move(details_)) {}
};

struct JsonStep {
  std::string key;
  bool as_text = false;  // ->> rather than ->
};

struct Field {
  std::string name;
  std::vector<JsonStep> path;
};

struct SelectItem {
  enum class Kind { Star, Column, Embed };
  Kind kind = Kind::Column;
  Field field;                     // Column
  std::string alias;               // output name ("" = default)
  std::string cast;                // validated type name ("" = none)
  std::string relation;            // Embed: related table name
  std::string hint;                // Embed: !hint (foreign key or column)
  bool inner = false;              // Embed: !inner
  bool spread = false;             // Embed: ...rel(cols)
  std::vector<SelectItem> children;
};

struct Filter {
  Field field;
  bool negated = false;
  std::string op;                  // eq, neq, gt, gte, lt, lte, like, ilike, match, imatch, is, isdistinct,
                                   // in, cs, cd, ov, sl, sr, nxl, nxr, adj, fts, plfts, phfts, wfts
  std::string quantifier;          // "", "any", "all"
  std::string value;               // scalar operand
  std::vector<std::string> list;   // operand of in / quantified operators
  std::string fts_config;
};

struct Logic;
using Condition = std::variant<Filter, std::shared_ptr<Logic>>;

struct Logic {
  bool is_and = true;
  bool negated = false;
  std::vector<Condition> children;
};

struct OrderTerm {
  Field field;
  bool desc = false;
  int nulls = 0;  // 0 default, 1 first, 2 last
};

// Everything of a query that refers to one node of the embed tree ("" = the root).
struct NodeOptions {
  std::vector<Condition> conditions;
  std::vector<OrderTerm> order;
  long long limit = -1;
  long long offset = -1;
};

struct Query {
  std::vector<SelectItem> select;  // empty = not given
  bool has_select = false;
  std::map<std::string, NodeOptions> nodes;  // key: embed path joined by '.'
  std::vector<std::string> on_conflict;
  std::vector<std::string> columns;
};

// Parses a select list ("a,b:c::text,rel!fk(*)").
std::vector<SelectItem> parse_select(const std::string& text);
// Parses one filter value ("eq.5", "not.in.(1,2)", "ilike(any).{a*,b*}") for `field`.
Filter parse_filter(const Field& field, const std::string& value);
// Parses "(a.eq.1,and(b.gt.2,c.is.null))" of an or/and parameter.
std::shared_ptr<Logic> parse_logic(bool is_and, bool negated, const std::string& value);
std::vector<OrderTerm> parse_order(const std::string& text);
// Parses a field reference: name with optional json path ("data->a->>b").
Field parse_field(const std::string& text);
std::vector<std::string> parse_column_list(const std::string& text);

// Parses the whole query string (decoded key/value pairs). Parameters named in `skip` are left out
// (RPC arguments given in the query string).
Query parse_query(const std::vector<std::pair<std::string, std::string>>& params,
                  const std::vector<std::string>& skip = {});

}  // namespace halvane::rest
