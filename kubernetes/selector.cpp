/*
 * Builds label selectors from a map, from text or from a JSON selector object, tests labels
 * against them and prints them as text. The builders reduce their input to one flat list of
 * requirements; Matches demands that all of them hold and String prints them in list order. An
 * empty list therefore matches everything. The text reader knows the equality and existence forms,
 * while the JSON reader also yields In and NotIn.
 */
#include "kubernetes/selector.h"

#include "util/fmt.h"
#include "util/http_header.h"
#include "util/nlohmann_json.h"

namespace halyard::kubernetes {

using json = nlohmann::json;

LabelSelector LabelSelector::FromMap(const std::map<std::string, std::string>& labels) {
  LabelSelector s;
  for (const auto& [k, v] : labels) s.reqs_.push_back({k, Op::kEquals, {v}});
  return s;
}

Result<LabelSelector> LabelSelector::Parse(const std::string& text) {
  LabelSelector s;
  auto bad = [&] { return Unexpected(errors::New(Sprintf("invalid label selector %q", text))); };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    const std::string part(util::TrimASCIISpace(std::string_view(text).substr(pos, comma - pos)));
    pos = comma + 1;
    // An empty part is accepted only at the end of the text: "" selects everything and "a," reads
    // as "a", but ",a" and "a,,b" are refused.
    if (part.empty()) {
      if (comma == text.size()) break;
      return bad();
    }
    Requirement r;
    // "!=" is sought before "=", since "a!=b" holds both and would otherwise give the key "a!".
    if (const size_t ne = part.find("!="); ne != std::string::npos) {
      r = {std::string(util::TrimASCIISpace(part.substr(0, ne))), Op::kNotEquals,
           {std::string(util::TrimASCIISpace(part.substr(ne + 2)))}};
    } else if (const size_t eq = part.find('='); eq != std::string::npos) {
      // In "a==b" eq is 1 and the value starts at 3; in "a=b" it starts at 2.
      const size_t valueAt = part.compare(eq, 2, "==") == 0 ? eq + 2 : eq + 1;
      r = {std::string(util::TrimASCIISpace(part.substr(0, eq))), Op::kEquals,
           {std::string(util::TrimASCIISpace(part.substr(valueAt)))}};
    } else if (part[0] == '!') {
      r = {std::string(util::TrimASCIISpace(part.substr(1))), Op::kNotExists, {}};
    } else {
      r = {part, Op::kExists, {}};
    }
    // This also refuses the set forms: "env in (a,b)" is cut at its comma, and "env in (a" holds
    // none of the operators above, so the whole part lands in Key.
    if (r.Key.empty() || r.Key.find_first_of(" \t()") != std::string::npos) return bad();
    s.reqs_.push_back(std::move(r));
  }
  return s;
}

Result<LabelSelector> LabelSelector::FromObject(const json& selector) {
  LabelSelector s;
  // Anything but an object, null included, gives the empty selector, which matches all labels.
  if (!selector.is_object()) return s;
  if (auto it = selector.find("matchLabels"); it != selector.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) s.reqs_.push_back({k, Op::kEquals, {v.is_string() ? v.get<std::string>() : ""}});
  }
  if (auto it = selector.find("matchExpressions"); it != selector.end() && it->is_array()) {
    for (const json& e : *it) {
      Requirement r;
      r.Key = e.value("key", "");
      const std::string op = e.value("operator", "");
      if (op == "In") {
        r.Operator = Op::kIn;
      } else if (op == "NotIn") {
        r.Operator = Op::kNotIn;
      } else if (op == "Exists") {
        r.Operator = Op::kExists;
      } else if (op == "DoesNotExist") {
        r.Operator = Op::kNotExists;
      } else {
        // An unknown operator fails the whole selector; dropping the requirement would widen what
        // is matched.
        return Unexpected(errors::New(Sprintf("%q is not a valid label selector operator", op)));
      }
      if (auto vs = e.find("values"); vs != e.end() && vs->is_array()) {
        for (const json& v : *vs) r.Values.push_back(v.is_string() ? v.get<std::string>() : "");
      }
      s.reqs_.push_back(std::move(r));
    }
  }
  return s;
}

bool LabelSelector::Matches(const json& labels) const {
  for (const Requirement& r : reqs_) {
    const json* v = nullptr;
    if (labels.is_object()) {
      // A label whose value is not a string counts as absent.
      if (auto it = labels.find(r.Key); it != labels.end() && it->is_string()) v = &*it;
    }
    // An absent label is in no value set, so a missing key fails kEquals and kIn but passes
    // kNotEquals and kNotIn.
    const auto in = [&] {
      if (v == nullptr) return false;
      for (const std::string& want : r.Values) {
        if (v->get_ref<const std::string&>() == want) return true;
      }
      return false;
    };
    switch (r.Operator) {
      case Op::kEquals:
      case Op::kIn:
        if (!in()) return false;
        break;
      case Op::kNotEquals:
      case Op::kNotIn:
        if (in()) return false;
        break;
      case Op::kExists:
        if (v == nullptr) return false;
        break;
      case Op::kNotExists:
        if (v != nullptr) return false;
        break;
    }
  }
  return true;
}

std::string LabelSelector::String() const {
  std::string out;
  for (const Requirement& r : reqs_) {
    if (!out.empty()) out += ",";
    auto joined = [&] {
      std::string vs;
      for (size_t i = 0; i < r.Values.size(); i++) vs += (i > 0 ? "," : "") + r.Values[i];
      return vs;
    };
    switch (r.Operator) {
      case Op::kEquals:
        out += r.Key + "=" + (r.Values.empty() ? "" : r.Values[0]);
        break;
      case Op::kNotEquals:
        out += r.Key + "!=" + (r.Values.empty() ? "" : r.Values[0]);
        break;
      case Op::kExists:
        out += r.Key;
        break;
      case Op::kNotExists:
        out += "!" + r.Key;
        break;
      case Op::kIn:
        // Parse refuses this form, so the text serves list calls such as the one in
        // SendJobPodSignal, not a round trip.
        out += r.Key + " in (" + joined() + ")";
        break;
      case Op::kNotIn:
        out += r.Key + " notin (" + joined() + ")";
        break;
    }
  }
  return out;
}

}  // namespace halyard::kubernetes
