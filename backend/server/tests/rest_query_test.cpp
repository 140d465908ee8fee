/*
 * Tests the REST query parser. parse_query_string splits and percent-decodes the query string.
 * parse_query then builds per-node filters, logic trees, ordering, paging and write options, with
 * the root table under key "" and embedded relations under their name. parse_select is exercised
 * on its own. Malformed or overly deep input must throw ParseError.
 */
#include <gtest/gtest.h>

#include "rest_query.hpp"
#include "util.hpp"

using namespace halvane::rest;

namespace {

Query parse(const std::string& qs) { return parse_query(halvane::parse_query_string(qs)); }

// at() throws if the root node or the i-th condition is missing. std::get throws if that condition
// is a logic tree rather than a plain filter, so a wrong parse fails loudly.
const Filter& root_filter(const Query& q, size_t i = 0) { return std::get<Filter>(q.nodes.at("").conditions.at(i)); }

}  // namespace

TEST(RestQuery, SelectWithAliasesCastsJsonPathsAndEmbeds) {
  // The items are, in order: a plain column, alias:column, a ::cast, a JSON path, an embed with
  // alias, relation, hint, !inner and children, and an embed with empty parentheses.
  auto items = parse_select("id,name:display_name,age::text,data->a->>b,author:users!fk_author!inner(auth_id,*),posts()");
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].field.name, "id");
  EXPECT_EQ(items[1].alias, "name");
  EXPECT_EQ(items[1].field.name, "display_name");
  EXPECT_EQ(items[2].cast, "text");
  ASSERT_EQ(items[3].field.path.size(), 2u);
  // -> keeps a step as JSON, and only the final ->> step yields text.
  EXPECT_FALSE(items[3].field.path[0].as_text);
  EXPECT_TRUE(items[3].field.path[1].as_text);
  EXPECT_EQ(items[3].field.path[1].key, "b");
  EXPECT_EQ(items[4].kind, SelectItem::Kind::Embed);
  EXPECT_EQ(items[4].alias, "author");
  EXPECT_EQ(items[4].relation, "users");
  EXPECT_EQ(items[4].hint, "fk_author");
  EXPECT_TRUE(items[4].inner);
  // Embed children are parsed recursively, so * inside one becomes a Star item.
  ASSERT_EQ(items[4].children.size(), 2u);
  EXPECT_EQ(items[4].children[1].kind, SelectItem::Kind::Star);
  EXPECT_TRUE(items[5].children.empty());
}

TEST(RestQuery, FiltersOfEveryOperatorShape) {
  struct Case {
    const char* qs;
    const char* op;
    bool negated;
    const char* value;
    std::vector<std::string> list;
    const char* quantifier;
  };
  // Values are percent-decoded before parsing, so %40, %22, %7B, %7D, %20 and %3B arrive as @,
  // quote, braces, space and semicolon. Only the dot after the operator separates, so neq.x.y
  // keeps x.y. is values are lowercased, and quoted in-list items may hold commas. SQL-looking
  // text stays an ordinary value.
  const Case cases[] = {
      {"a=eq.5", "eq", false, "5", {}, ""},
      {"a=neq.x.y", "neq", false, "x.y", {}, ""},
      {"a=gte.2024-01-01T00:00:00Z", "gte", false, "2024-01-01T00:00:00Z", {}, ""},
      {"a=ilike.*%40example.com", "ilike", false, "*@example.com", {}, ""},
      {"a=is.NULL", "is", false, "null", {}, ""},
      {"a=not.is.null", "is", true, "null", {}, ""},
      {"a=in.(1,2,%22x,y%22)", "in", false, "", {"1", "2", "x,y"}, ""},
      {"a=not.in.()", "in", true, "", {}, ""},
      {"a=cs.%7B1,2%7D", "cs", false, "{1,2}", {}, ""},
      {"a=cd.%7B%22k%22:1%7D", "cd", false, "{\"k\":1}", {}, ""},
      {"a=like(any).%7Ba*,b*%7D", "like", false, "", {"a*", "b*"}, "any"},
      {"a=eq.", "eq", false, "", {}, ""},
      {"a=eq.it's%20'quoted'%3B%20drop%20table%20users", "eq", false, "it's 'quoted'; drop table users", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qs);
    Query q = parse(c.qs);
    const Filter& f = root_filter(q);
    EXPECT_EQ(f.field.name, "a");
    EXPECT_EQ(f.op, c.op);
    EXPECT_EQ(f.negated, c.negated);
    EXPECT_EQ(f.value, c.value);
    EXPECT_EQ(f.list, c.list);
    EXPECT_EQ(f.quantifier, c.quantifier);
  }
  // wfts(english) carries its text search configuration in parentheses, kept apart from the value.
  Filter fts = root_filter(parse("doc=wfts(english).cat%20dog"));
  EXPECT_EQ(fts.fts_config, "english");
  EXPECT_EQ(fts.value, "cat dog");
}

TEST(RestQuery, LogicTreesNestAndKeepQuotedValues) {
  // The or tree has three children: a filter, an and subtree and a negated or. The quoted value
  // x,) keeps its comma and parenthesis. users.not.and puts a negated and tree on the users node
  // rather than the root.
  Query q = parse("or=(a.eq.1,and(b.gt.2,c.is.null),not.or(d.in.(1,2),e.eq.%22x,)%22))&users.not.and=(f.eq.1)");
  const auto& tree = *std::get<std::shared_ptr<Logic>>(q.nodes.at("").conditions.at(0));
  EXPECT_FALSE(tree.is_and);
  ASSERT_EQ(tree.children.size(), 3u);
  const auto& inner_and = *std::get<std::shared_ptr<Logic>>(tree.children[1]);
  EXPECT_TRUE(inner_and.is_and);
  EXPECT_EQ(std::get<Filter>(inner_and.children[1]).op, "is");
  const auto& negated = *std::get<std::shared_ptr<Logic>>(tree.children[2]);
  EXPECT_TRUE(negated.negated);
  EXPECT_EQ(std::get<Filter>(negated.children[0]).list, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(std::get<Filter>(negated.children[1]).value, "x,)");
  const auto& embedded = *std::get<std::shared_ptr<Logic>>(q.nodes.at("users").conditions.at(0));
  EXPECT_TRUE(embedded.is_and);
  EXPECT_TRUE(embedded.negated);
}

TEST(RestQuery, OrderLimitOffsetAndWriteParameters) {
  // nullslast is stored as nulls 2, and id with no modifier sorts ascending. users.order and
  // users.limit go to the users node, and the quotes around the columns names are removed.
  Query q = parse("order=created_at.desc.nullslast,id&limit=10&offset=20&users.order=name&users.limit=1"
                  "&on_conflict=user_id,channel_id&columns=%22a%22,%22b%22");
  const auto& root = q.nodes.at("");
  ASSERT_EQ(root.order.size(), 2u);
  EXPECT_TRUE(root.order[0].desc);
  EXPECT_EQ(root.order[0].nulls, 2);
  EXPECT_FALSE(root.order[1].desc);
  EXPECT_EQ(root.limit, 10);
  EXPECT_EQ(root.offset, 20);
  EXPECT_EQ(q.nodes.at("users").limit, 1);
  EXPECT_EQ(q.on_conflict, (std::vector<std::string>{"user_id", "channel_id"}));
  EXPECT_EQ(q.columns, (std::vector<std::string>{"a", "b"}));
}

// Malformed and hostile inputs are refused with a parse error, never accepted half-way.
TEST(RestQuery, RejectsMalformedAndHostileInput) {
  // Every entry must throw, so no partly filled Query is ever returned.
  const char* bad[] = {
      "a=eq",                          // no operand separator
      "a=evil.1",                      // unknown operator
      "a=is.maybe",                    // is takes fixed values
      "a=in.(1,2",                     // unterminated list
      "a=in.1,2",                      // list without parentheses
      "a=eq(some).x",                  // bad modifier
      "a=fts(eng%3Bdrop).x",           // config must be an identifier
      "or=(a.eq.1",                    // unterminated tree
      "or=a.eq.1",                     // tree without parentheses
      "or=(a.eq.1)trailing",           // text after the tree
      "or=(not.a.eq.1)",               // not. must precede a tree or an operator
      "limit=-1",                      // limits are non-negative integers
      "limit=1e3",
      "offset=abc",
      "order=a.sideways",              // unknown modifier
      "select=a::text;drop table x",   // casts are plain type names
      "select=a::TEXT",
      "select=rel(a",                  // unterminated embed
      "select=a,,b",                   // empty item
      "select=%22unterminated",
      "select=x:y:z",
      "select=...a",                   // spread needs an embed
      "a..b=eq.1",                     // empty path component
      "select=a->",                    // dangling json arrow
  };
  for (const char* qs : bad) {
    SCOPED_TRACE(qs);
    EXPECT_THROW(parse(qs), ParseError);
  }
}

TEST(RestQuery, DeepNestingIsBounded) {
  // The or tree wraps 40 and trees, 41 levels in all, and the select nests 40 embeds. Both must be
  // refused by the depth bound.
  std::string deep = "or=(";
  for (int i = 0; i < 40; ++i) deep += "and(";
  deep += "a.eq.1";
  for (int i = 0; i < 40; ++i) deep += ")";
  deep += ")";
  EXPECT_THROW(parse(deep), ParseError);
  std::string sel = "select=";
  for (int i = 0; i < 40; ++i) sel += "r(";
  sel += "a";
  for (int i = 0; i < 40; ++i) sel += ")";
  EXPECT_THROW(parse(sel), ParseError);
}

TEST(RestQuery, RpcArgumentsAreSkipped) {
  // Names in the second argument are skipped as function arguments. p_user becomes no filter, so
  // x=gt.1 is the only condition, while select is still read.
  Query q = parse_query(halvane::parse_query_string("p_user=abc&select=x&x=gt.1"), {"p_user"});
  EXPECT_EQ(q.nodes.at("").conditions.size(), 1u);
  EXPECT_TRUE(q.has_select);
}
