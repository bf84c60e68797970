/*
 * Rewrites SQL text for the two drivers without parsing it, tracking only quotes and parameter
 * marks. Rebind and ExpandIn share Scan, while CompileNamed has its own loop for the colon forms.
 * The steps must run as CompileNamed, ExpandIn, Rebind: the later two look for "?", and once
 * Rebind has written "$n" there is nothing left to expand.
 */
#include "store/bind.h"

#include <cctype>

#include "util/fmt.h"

namespace halyard::store {

namespace {

// Calls f(pos) for every "?" outside quotes; copies everything to out
// through emit. Returns the count of placeholders.
template <class OnMark, class OnText>
void Scan(std::string_view q, OnMark&& onMark, OnText&& onText) {
  // start marks the first byte not yet passed to onText; quoted parts simply stay in that pending
  // piece.
  size_t i = 0, start = 0;
  while (i < q.size()) {
    char c = q[i];
    if (c == '\'' || c == '"') {
      // A doubled quote, as in 'it''s', reads as two adjacent literals, which skips the same
      // bytes. An unclosed quote takes the rest of the text.
      size_t close = q.find(c, i + 1);
      i = close == std::string_view::npos ? q.size() : close + 1;
      continue;
    }
    if (c == '?') {
      onText(q.substr(start, i - start));
      onMark(i);
      start = i + 1;
    }
    i++;
  }
  onText(q.substr(start));
}

}  // namespace

std::string Rebind(std::string_view driverName, std::string_view query) {
  if (driverName != kPostgresDriverName) return std::string(query);
  std::string out;
  out.reserve(query.size() + 16);
  int n = 0;
  Scan(
      query,
      [&](size_t) {
        out.push_back('$');
        out += std::to_string(++n);
      },
      [&](std::string_view text) { out.append(text); });
  return out;
}

std::string_view RebindView(std::string_view driverName, std::string_view query, std::string& buf) {
  if (driverName != kPostgresDriverName) return query;
  // Rebind builds a new string before the assignment, so query may even be a view of buf.
  buf = Rebind(driverName, query);
  return buf;
}

Result<NamedQuery> CompileNamed(std::string_view q) {
  NamedQuery nq;
  nq.query.reserve(q.size());
  size_t i = 0;
  // isalnum is undefined for negative values, hence the cast. The dot makes ":a.b" one name.
  auto nameChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; };
  while (i < q.size()) {
    char c = q[i];
    if (c == '\'' || c == '"') {
      size_t close = q.find(c, i + 1);
      size_t end = close == std::string_view::npos ? q.size() : close + 1;
      nq.query.append(q.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == ':') {
      // Both colons are consumed together; otherwise the second one in d::text would start a
      // parameter called "text".
      if (i + 1 < q.size() && q[i + 1] == ':') {
        nq.query.append("::");
        i += 2;
        continue;
      }
      if (i + 1 < q.size() && q[i + 1] == '=') {
        nq.query.append(":=");
        i += 2;
        continue;
      }
      size_t j = i + 1;
      while (j < q.size() && nameChar(q[j])) j++;
      if (j == i + 1) {
        return Unexpected(Errorf("unexpected `:` while reading named param at %d", static_cast<int>(i)));
      }
      // A repeated name is added again, keeping names in step with the marks.
      nq.names.emplace_back(q.substr(i + 1, j - i - 1));
      nq.query.push_back('?');
      i = j;
      continue;
    }
    nq.query.push_back(c);
    i++;
  }
  return nq;
}

Result<Expanded> ExpandIn(std::string_view query, std::vector<SqlValue> args) {
  Expanded out;
  out.query.reserve(query.size());
  size_t n = 0;
  Status failed = Ok();
  Scan(
      query,
      [&](size_t) {
        // A false Status means an earlier mark failed. Scan cannot be stopped from here, so the
        // remaining marks are skipped.
        if (!failed) return;
        if (n >= args.size()) {
          failed = Unexpected(errors::New("number of bindVars exceeds arguments"));
          return;
        }
        SqlValue& a = args[n++];
        if (a.kind() != SqlValue::Kind::List) {
          out.query.push_back('?');
          out.args.push_back(std::move(a));
          return;
        }
        const auto& items = a.AsList();
        // "IN ()" is a syntax error in PostgreSQL.
        if (items.empty()) {
          failed = Unexpected(errors::New("empty slice passed to 'in' query"));
          return;
        }
        for (size_t k = 0; k < items.size(); k++) {
          if (k) out.query.append(", ");
          out.query.push_back('?');
          out.args.push_back(items[k]);
        }
      },
      [&](std::string_view text) { out.query.append(text); });
  if (!failed) return Unexpected(failed.error());
  // Surplus arguments show only once the whole text has been scanned.
  if (n != args.size()) return Unexpected(errors::New("number of bindVars less than number arguments"));
  return out;
}

}  // namespace halyard::store
