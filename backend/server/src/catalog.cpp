/*
 * Builds an in-memory snapshot of one schema from the PostgreSQL system catalogues and keeps it
 * behind a rate-limited cache. load_catalog runs five queries in order: relations with their
 * columns, key constraints, unique indexes, view column lineage, then functions. Keys and lineage
 * attach only to relations found by the first query. Foreign keys that reach through views are
 * derived from the base-table keys and appended after the direct ones. CatalogCache hands the
 * current snapshot out as a shared pointer, so readers keep an older snapshot while a reload
 * replaces it.
 */
#include "catalog.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace halvane {

using nlohmann::json;

std::shared_ptr<const Catalog> load_catalog(pg::Connection& conn, const std::string& schema) {
  auto cat = std::make_shared<Catalog>();
  cat->schema = schema;
  pg::Params p{schema};

  // Each relation's columns come back as one JSON array in attribute order. has_default also
  // counts identity and generated columns, and numbered marks identity columns or columns whose
  // default calls nextval. The kinds taken are tables, views, materialised views, partitioned
  // tables and foreign tables.
  auto rels = conn.query(R"(
    select c.relname, c.relkind in ('v','m'),
      coalesce((select json_agg(json_build_object('name', a.attname, 'type', format_type(a.atttypid, a.atttypmod),
                  'not_null', a.attnotnull, 'has_default', a.atthasdef or a.attidentity <> '' or a.attgenerated <> '',
                  'numbered', a.attidentity <> '' or coalesce((select pg_get_expr(d.adbin, d.adrelid) like 'nextval(%'
                                from pg_attrdef d where d.adrelid = a.attrelid and d.adnum = a.attnum), false))
                  order by a.attnum)
         from pg_attribute a where a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped), '[]')::text
    from pg_class c join pg_namespace n on n.oid = c.relnamespace
    where n.nspname = $1 and c.relkind in ('r','v','m','p','f'))",
                         p);
  for (int i = 0; i < rels.rows(); ++i) {
    Relation r;
    r.name = rels.get(i, 0);
    // Booleans arrive as PostgreSQL text, so "t" means true; materialised views count as views
    // here too.
    r.is_view = rels.get(i, 1) == "t";
    for (const auto& c : json::parse(rels.get(i, 2)))
      r.columns.push_back({c["name"], c["type"], c["not_null"], c["has_default"], c["numbered"]});
    cat->relations[r.name] = std::move(r);
  }

  // Key columns keep their key order through with ordinality, so composite keys pair up position
  // by position with the referenced columns. Foreign keys pointing into another schema are left
  // out.
  auto cons = conn.query(R"(
    select c.conname, c.contype, cl.relname,
      array_to_json(array(select a.attname from unnest(c.conkey) with ordinality k(n, o)
                          join pg_attribute a on a.attrelid = c.conrelid and a.attnum = k.n order by k.o))::text,
      fcl.relname,
      array_to_json(array(select a.attname from unnest(c.confkey) with ordinality k(n, o)
                          join pg_attribute a on a.attrelid = c.confrelid and a.attnum = k.n order by k.o))::text
    from pg_constraint c
    join pg_class cl on cl.oid = c.conrelid join pg_namespace n on n.oid = cl.relnamespace
    left join pg_class fcl on fcl.oid = c.confrelid left join pg_namespace fn on fn.oid = fcl.relnamespace
    where n.nspname = $1 and c.contype in ('p', 'u', 'f') and (c.contype <> 'f' or fn.nspname = $1)
    order by c.conname)",
                         p);
  for (int i = 0; i < cons.rows(); ++i) {
    std::string type = cons.get(i, 1), table = cons.get(i, 2);
    auto cols = json::parse(cons.get(i, 3)).get<std::vector<std::string>>();
    auto it = cat->relations.find(table);
    // Constraints on relations the first query did not load are skipped.
    if (it == cat->relations.end()) continue;
    if (type == "p") {
      // The primary key is also stored in unique_keys, so a uniqueness check only has to scan that
      // one list.
      it->second.primary_key = cols;
      it->second.unique_keys.push_back(cols);
    } else if (type == "u") {
      it->second.unique_keys.push_back(cols);
    } else {
      cat->foreign_keys.push_back(
          {cons.get(i, 0), table, cons.get(i, 4), cols, json::parse(cons.get(i, 5)).get<std::vector<std::string>>()});
    }
  }
  // Unique indexes (e.g. on expressions' plain columns) also make a relationship one-to-one.
  auto idx = conn.query(R"(
    select cl.relname,
      array_to_json(array(select a.attname from unnest(i.indkey::int2[]) with ordinality k(n, o)
                          join pg_attribute a on a.attrelid = i.indrelid and a.attnum = k.n order by k.o))::text
    from pg_index i join pg_class cl on cl.oid = i.indrelid join pg_namespace n on n.oid = cl.relnamespace
    where n.nspname = $1 and i.indisunique and i.indpred is null and not (0 = any(i.indkey::int2[])))",
                        p);
  // Only whole-table unique indexes on plain columns are read: partial indexes are excluded, and
  // so is any index with an expression position (attnum 0). Primary keys and unique constraints
  // have such an index as well, so their keys can appear twice in unique_keys.
  for (int i = 0; i < idx.rows(); ++i) {
    auto it = cat->relations.find(idx.get(i, 0));
    if (it != cat->relations.end())
      it->second.unique_keys.push_back(json::parse(idx.get(i, 1)).get<std::vector<std::string>>());
  }

  // Views expose the relationships of the table columns they pass through under the same name.
  auto lineage = conn.query(R"(
    select view_name, table_name, column_name from information_schema.view_column_usage
    where view_schema = $1 and table_schema = $1)",
                            p);
  std::map<std::string, std::map<std::string, std::string>> view_base;  // view -> column -> base table
  for (int i = 0; i < lineage.rows(); ++i) {
    auto v = cat->relations.find(lineage.get(i, 0));
    // A lineage row counts only when the view has a column named like the base column; this is the
    // same-name rule above. For repeated rows, the last one seen wins.
    if (v == cat->relations.end() || !v->second.column(lineage.get(i, 2))) continue;
    view_base[lineage.get(i, 0)][lineage.get(i, 2)] = lineage.get(i, 1);
  }
  std::vector<ForeignKey> derived;
  for (const auto& entry : view_base) {
    const std::string& view = entry.first;
    const auto& cols = entry.second;
    // passes is true when every listed column reaches the view from `table`. For example, if the
    // view takes user_id from orders, a foreign key on orders(user_id) also starts at the view.
    auto passes = [&](const std::string& table, const std::vector<std::string>& fk_cols) {
      for (const auto& c : fk_cols) {
        auto it = cols.find(c);
        if (it == cols.end() || it->second != table) return false;
      }
      return true;
    };
    // A key can pass at both ends and then yields two derived keys. Derived keys keep the
    // constraint's name, so one name can label several relationships.
    for (const auto& fk : cat->foreign_keys) {
      if (passes(fk.from, fk.from_cols)) derived.push_back({fk.name, view, fk.to, fk.from_cols, fk.to_cols});
      if (passes(fk.to, fk.to_cols)) derived.push_back({fk.name, fk.from, view, fk.from_cols, fk.to_cols});
    }
    // The view keeps the base table's keys it passes through.
    for (const auto& [table, rel] : cat->relations) {
      // Only base tables lend their keys; a view's keys are not carried on to another view.
      if (rel.is_view) continue;
      for (const auto& key : rel.unique_keys)
        if (passes(table, key)) cat->relations[view].unique_keys.push_back(key);
    }
  }
  // Derived keys are appended only after the loop, because pushing into cat->foreign_keys while
  // iterating it would invalidate the iteration.
  cat->foreign_keys.insert(cat->foreign_keys.end(), derived.begin(), derived.end());

  // Arguments are read by position. When proallargtypes is present (it includes OUT and TABLE
  // arguments), positions follow it; otherwise they follow the input types. proargtypes is
  // zero-based, hence i - 1. Missing names become empty and missing modes become 'i'.
  auto fns = conn.query(R"(
    select p.proname, p.pronargs, p.pronargdefaults, p.proretset, p.prorettype = 'void'::regtype,
      t.typrelid, format_type(p.prorettype, null),
      coalesce((select json_agg(json_build_object(
                   'name', coalesce(p.proargnames[i], ''),
                   'type', format_type(coalesce(p.proallargtypes[i], p.proargtypes[i - 1]), null),
                   'mode', coalesce(p.proargmodes[i]::text, 'i')) order by i)
                from generate_series(1, coalesce(array_length(p.proallargtypes, 1), p.pronargs)) i), '[]')::text,
      coalesce((select json_agg(json_build_object('name', a.attname, 'type', format_type(a.atttypid, a.atttypmod))
                  order by a.attnum)
                from pg_attribute a where a.attrelid = t.typrelid and a.attnum > 0 and not a.attisdropped), '[]')::text
    from pg_proc p join pg_namespace n on n.oid = p.pronamespace join pg_type t on t.oid = p.prorettype
    where n.nspname = $1 and p.prokind = 'f')",
                        p);
  for (int i = 0; i < fns.rows(); ++i) {
    Function f;
    f.name = fns.get(i, 0);
    int defaults = std::stoi(fns.get(i, 2));
    f.returns_set = fns.get(i, 3) == "t";
    f.returns_void = fns.get(i, 4) == "t";
    f.return_type = fns.get(i, 6);
    // typrelid is nonzero only when the return type is a row type, such as a table's type or a
    // composite type.
    bool composite = fns.get(i, 5) != "0";
    for (const auto& a : json::parse(fns.get(i, 7))) {
      std::string mode = a["mode"];
      // Inputs are in, inout and variadic arguments; result columns are out, table and inout
      // arguments.
      if (mode == "i" || mode == "b" || mode == "v") f.args.push_back({a["name"], a["type"], false});
      if (mode == "o" || mode == "t" || mode == "b") f.out_columns.push_back({a["name"], a["type"]});
    }
    // pronargdefaults counts trailing inputs, so defaults are marked from the end: 3 inputs with 2
    // defaults mark the second and third.
    for (int k = 0; k < defaults && k < static_cast<int>(f.args.size()); ++k)
      f.args[f.args.size() - 1 - k].has_default = true;
    // A composite return type defines the result columns itself and replaces any OUT list.
    if (composite) {
      f.out_columns.clear();
      for (const auto& a : json::parse(fns.get(i, 8))) f.out_columns.push_back({a["name"], a["type"]});
    }
    // A record with OUT arguments returns rows. A function with one OUT argument has that
    // argument's type as its return type, so it is a scalar and its out column is dropped.
    f.returns_rows = composite || (f.return_type == "record" && !f.out_columns.empty());
    if (!f.returns_rows) f.out_columns.clear();
    // functions is a multimap, so overloads sharing a name are all kept.
    cat->functions.emplace(f.name, std::move(f));
  }
  return cat;
}

std::shared_ptr<const Catalog> CatalogCache::get() {
  {
    std::lock_guard lock(mu_);
    // The lock guards only the pointer read and is never held during a load.
    if (current_) return current_;
  }
  // With no snapshot yet, reload never rate-limits, so the read below normally finds one; an
  // exception from loading propagates to the caller.
  reload();
  std::lock_guard lock(mu_);
  return current_;
}

bool CatalogCache::reload() {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count();
  {
    std::lock_guard lock(mu_);
    // The timestamp is set before loading, so other callers within the next 1000 ms return false
    // instead of loading again, even while this load is still running.
    if (current_ && now - last_reload_ms_ < 1000) return false;
    last_reload_ms_ = now;
  }
  pg::Lease c = pool_.acquire();
  // Uses load_catalog's default schema. The load runs outside the lock, so get() callers are not
  // held up by the queries.
  auto cat = load_catalog(*c);
  std::lock_guard lock(mu_);
  current_ = std::move(cat);
  return true;
}

}  // namespace halvane
