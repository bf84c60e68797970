/*
 * Serves the tag tree and the tags attached to content items. The endpoints share a base that sets
 * up the signed-in user; changing the tree takes an administrator, while tagging an item depends
 * on the caller's role on that item. The Check methods load the records and the input into
 * members, and Handle applies the change, writes the audit entries and builds the answer from
 * them. The order matters: the user is needed by the item's permission check, and an update needs
 * the existing tag before it reads its input. Audit entries are written only after the store call
 * has succeeded.
 */
#include "api/tags/v1/tags.h"

#include <string>
#include <tuple>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/apitypes.h"
#include "api/apps/v1/content_dto.h"
#include "api/apps/v1/read.h"
#include "api/apps/v1/results.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "store/app_listing.h"
#include "store/app_roles.h"
#include "store/apps.h"
#include "store/filter/entity_filter.h"
#include "store/tags.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/record_fields.h"

namespace halyard::api::tags::v1 {
namespace {

using apps::v1::errorResult;
using apps::v1::jsonResult;
using auth::authroles::AppRole;
using nlohmann::json;
using router::invoker::BasicLayeredEndpoint;
using router::invoker::LayeredEndpoint;

// 200 with no body.
ApiResult emptyOk() {
  ApiResult r;
  r.Response = 200;
  r.AddHeader("Content-Type", "text/plain; charset=utf-8");
  return r;
}

// A JSON object whose members each decode through the one handler of
// their key; any other key is refused.
template <class Handlers>
Status decodeObject(std::string_view text, const Handlers& handlers) {
  // Text that does not parse is refused, and so is valid JSON of another kind, such as a list or
  // null.
  auto parsed = util::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return Unexpected(errors::New("json: the body is not a JSON object"));
  for (const auto& [key, value] : parsed->items()) {
    auto it = handlers.find(key);
    if (it == handlers.end()) return Unexpected(Errorf("json: unknown field %q", key));
    // Each handler gets its value as JSON text again, so a string arrives with its quotes. The
    // first failure ends the loop, and members decoded before it stay written in the output.
    HY_TRY(it->second(value.dump()));
  }
  return Ok();
}

// Shared by creation and update. Valid tells a given value from a missing one: the handler of an
// absent member does not run, so its field keeps its default state.
struct tagInputDTO {
  apitypes::NullString Name;
  apitypes::NullInt64Str ParentId;
};

// The handlers write straight into in. The last argument of the call is null because decodeObject
// already refuses keys that have no handler, so the map is the only list of accepted names.
Status decodeTagInput(const Context& ctx, tagInputDTO& in) {
  const std::map<std::string, std::function<Status(std::string_view)>, std::less<>> handlers = {
      {"name", [&](std::string_view v) { return in.Name.UnmarshalJSON(v); }},
      {"parent_id", [&](std::string_view v) { return in.ParentId.UnmarshalJSON(v); }},
  };
  return apicontext::JsonContentWithCheck(ctx, [&](std::string_view text) { return decodeObject(text, handlers); },
                                          nullptr);
}

// The named parent, or 157.
Status requireParent(store::Store& db, int64_t id) {
  // Only the success of the lookup counts here; the record is dropped.
  if (!store::GetTagRecord(db, id)) return Unexpected(NewApiUserError(157));
  return Ok();
}

// Signed-in callers; with admin, administrators only.
class tagEndpoint : public BasicLayeredEndpoint {
 public:
  tagEndpoint(std::shared_ptr<store::Store> store, bool admin) : store_(std::move(store)), admin_(admin) {}
  Status CheckUser(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    // Setup must come first, since it fills the role. The comparison is with this one role name,
    // not with a rank.
    if (admin_ && user_.Role.String() != "administrator") return Unexpected(NewApiUserError(22));
    return Ok();
  }

 protected:
  std::shared_ptr<store::Store> store_;
  // Fixed by the derived constructor: create, delete and update pass true; the list, the single
  // read and the content endpoints pass false.
  const bool admin_;
  apicontext::DemandsUser user_;
};

// Bound from the query string, not from a body. The names clients use are those in the param tags,
// so renaming a member leaves the interface as it is, while changing a tag does not.
struct tagListInputDTO {
  apitypes::NullString Name;
  apitypes::NullInt64Str ParentId;
  static constexpr auto Fields() {
    using R = tagListInputDTO;
    return std::tuple{util::Field("Name", &R::Name).Tags(R"(param:"name")"),
                      util::Field("ParentId", &R::ParentId).Tags(R"(param:"parent_id")")};
  }
};

class listEndpoint final : public tagEndpoint {
 public:
  explicit listEndpoint(std::shared_ptr<store::Store> store) : tagEndpoint(std::move(store), false) {}
  Status CheckInputLoads(const Context& ctx) override {
    // Whatever went wrong in the binding, the caller gets code 25.
    if (Status s = apicontext::ExtractQueryParams(ctx, input_); !s) return Unexpected(NewApiUserError(25));
    return Ok();
  }
  Status CheckInputValid() override {
    // Each parameter that was given adds one filter: name=x with parent_id=7 yields two, and a
    // request with neither yields an empty list. Clearing first keeps a repeated call from adding
    // them twice.
    filters_.clear();
    if (input_.Name.Valid) filters_.push_back({"name", {input_.Name.String}});
    if (input_.ParentId.Valid) filters_.push_back({"parent_id", {input_.ParentId.Int64Str.V}});
    return Ok();
  }
  ApiResult Handle() override {
    auto tags = store::ListTagRecords(*store_, filters_);
    if (!tags) return errorResult(tags.error());
    return jsonResult(apps::v1::TagListJson(*tags));
  }

 private:
  tagListInputDTO input_;
  store::filter::EntityFilters filters_;
};

class createEndpoint final : public tagEndpoint {
 public:
  explicit createEndpoint(std::shared_ptr<store::Store> store) : tagEndpoint(std::move(store), true) {}
  Status CheckInputLoads(const Context& ctx) override {
    HY_TRY(decodeTagInput(ctx, input_));
    // Checked before anything is written, so an unknown parent is answered with 157 and no tag is
    // created.
    if (input_.ParentId.Valid) HY_TRY(requireParent(*store_, input_.ParentId.Int64Str.V));
    return Ok();
  }
  ApiResult Handle() override {
    store::TagRecord tag;
    tag.Name = input_.Name.String;
    // Without a parent the field keeps its default, and the tag becomes the top of a tree of its
    // own.
    if (input_.ParentId.Valid) tag.ParentId = store::NullInt64{input_.ParentId.Int64Str.V, true};
    if (Status s = store::CreateTagRecord(*store_, tag); !s) return errorResult(s.error());
    // The record is read after the creation because the audit entry and the answer need the id
    // that call gives it. The two actions differ in their details: only the one for a child also
    // records the parent's id.
    if (tag.ParentId.Valid) {
      auditing::AuditByUser(*store_, user_.User, store::AuditAction::AddTagWithParent, {{"subject", &tag}}, tag.Name,
                            tag.Id, tag.ParentId.Int64);
    } else {
      auditing::AuditByUser(*store_, user_.User, store::AuditAction::AddTag, {{"subject", &tag}}, tag.Name, tag.Id);
    }
    return jsonResult(apps::v1::TagJson(tag));
  }

 private:
  tagInputDTO input_;
};

class getEndpoint final : public tagEndpoint {
 public:
  explicit getEndpoint(std::shared_ptr<store::Store> store) : tagEndpoint(std::move(store), false) {}
  // Accepts either an id or a comma-separated path in the same place. The id is tried first, and a
  // failure there is not final: if no tag has the id 2024, the value is looked up again as a name.
  Status CheckPath(const Context& ctx) override {
    HY_TRY_ASSIGN(std::string value, apicontext::StringPathVal(ctx, "id"));
    if (auto id = apicontext::NumericPathVal(ctx, "id")) {
      if (auto byId = store::GetTagRecord(*store_, *id)) {
        tag_ = std::move(*byId);
        return Ok();
      }
    }
    // Otherwise a tag path: names from a category down, compared as given.
    std::vector<std::string> names;
    // Splits at each comma and keeps empty parts: "Sales,West" gives Sales and West, "Sales,"
    // gives Sales and an empty name. Without a comma the whole value is the single name, so the
    // list has at least one entry.
    for (size_t start = 0;;) {
      size_t comma = value.find(',', start);
      names.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    HY_TRY_ASSIGN(tag_, store::GetTagRecordByPath(*store_, names));
    return Ok();
  }
  ApiResult Handle() override { return jsonResult(apps::v1::TagJson(tag_)); }

 private:
  store::TagRecord tag_;
};

// Writes the entries of tree depth first, each subtree before its parent.
void auditRemoval(store::Store& db, const store::UserRecord& user, const store::TagTree& tree,
                  const store::TagRecord* parent) {
  // For a tag A with child B and grandchild C the entries come as C with parent B, B with parent
  // A, then A. The pointer passed down refers into the caller's tree, which outlives the
  // recursion.
  for (const store::TagTree& child : tree.Children) auditRemoval(db, user, child, &tree.Tag);
  // Only the outermost call passes null, so the tag named in the request is recorded as removed
  // and those below it as its descendants, each with its parent's name and id.
  if (parent) {
    auditing::AuditByUser(db, user, store::AuditAction::RemoveTagDescendant, {{"subject", &tree.Tag}}, tree.Tag.Name,
                          tree.Tag.Id, parent->Name, parent->Id);
  } else {
    auditing::AuditByUser(db, user, store::AuditAction::RemoveTag, {{"subject", &tree.Tag}}, tree.Tag.Name,
                          tree.Tag.Id);
  }
}

class deleteEndpoint final : public tagEndpoint {
 public:
  explicit deleteEndpoint(std::shared_ptr<store::Store> store) : tagEndpoint(std::move(store), true) {}
  Status CheckPath(const Context& ctx) override {
    HY_TRY(id_.Setup(ctx));
    // Reads the whole tree now, because the audit in Handle runs after the deletion and needs the
    // names and ids of the removed tags.
    HY_TRY_ASSIGN(tree_, store::GetTagTree(*store_, id_.Id));
    return Ok();
  }
  ApiResult Handle() override {
    // The store call works on a copy, so tree_ stays as it was read for the audit that follows.
    store::TagRecord tag = tree_.Tag;
    if (Status s = store::DeleteTagRecord(*store_, tag); !s) return errorResult(s.error());
    auditRemoval(*store_, user_.User, tree_, nullptr);
    return apps::v1::noContentResult();
  }

 private:
  apicontext::DemandsTargetId id_;
  store::TagTree tree_;
};

class updateEndpoint final : public tagEndpoint {
 public:
  explicit updateEndpoint(std::shared_ptr<store::Store> store) : tagEndpoint(std::move(store), true) {}
  // Has to run before CheckInputLoads, which starts from the record loaded here.
  Status CheckPath(const Context& ctx) override {
    HY_TRY(id_.Setup(ctx));
    HY_TRY_ASSIGN(existing_, store::GetTagRecord(*store_, id_.Id));
    return Ok();
  }
  Status CheckInputLoads(const Context& ctx) override {
    HY_TRY(decodeTagInput(ctx, input_));
    // Starts from the stored tag and overwrites only what was given. A body with just a name keeps
    // the parent, and an absent or empty name keeps the old name.
    updated_ = existing_;
    if (input_.Name.Valid && !input_.Name.String.empty()) updated_.Name = input_.Name.String;
    // Without a valid parent_id the present parent stays, so this request can move a child below
    // another tag but cannot turn it into a top-level one.
    if (input_.ParentId.Valid) {
      HY_TRY(requireParent(*store_, input_.ParentId.Int64Str.V));
      updated_.ParentId = store::NullInt64{input_.ParentId.Int64Str.V, true};
    }
    return Ok();
  }
  ApiResult Handle() override {
    if (Status s = store::UpdateTagRecord(*store_, updated_); !s) return errorResult(s.error());
    // Read back for the times the database set.
    auto reloaded = store::GetTagRecord(*store_, updated_.Id);
    // The update is already stored at this point; a failure here affects the answer and skips the
    // audit entry.
    if (!reloaded) return errorResult(reloaded.error());
    updated_ = std::move(*reloaded);
    // Runs after the reload so that the entry compares the old record with what the database now
    // holds. The name and id are the old ones, so a renamed tag is recorded under the name it had
    // before.
    auditing::AuditChangeObjectByUser(*store_, user_.User, store::AuditAction::UpdateTag, existing_, updated_,
                                      existing_.Name, existing_.Id);
    return jsonResult(apps::v1::TagJson(updated_));
  }

 private:
  apicontext::DemandsTargetId id_;
  tagInputDTO input_;
  store::TagRecord existing_, updated_;
};

// The item of the path, for a caller with any role on it (view) or with
// change_apps or at least editor (change).
class contentTagEndpoint : public tagEndpoint {
 public:
  // change selects the permission test in CheckPath: false for listing an item's tags, true for
  // adding or removing one.
  contentTagEndpoint(std::shared_ptr<store::Store> store, Checker checker, bool change)
      : tagEndpoint(std::move(store), false), pc_(std::move(checker)), change_(change) {}
  // Reads user_, so CheckUser must have run. It leaves the item in app_, which the Handle methods
  // of the derived classes use without loading it again.
  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    HY_TRY_ASSIGN(app_, store::GetAppByGuid(*store_, guid_.GUID));
    if (change_) {
      // The role found is not kept; only whether the check succeeded matters, and its error goes
      // to the caller unchanged.
      auto role = pc_->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), user_.User, user_.Role,
                                           auth::AuthPrivilege::ChangeApps, AppRole::Editor, 21);
      if (!role) return Unexpected(role.error());
      return Ok();
    }
    HY_TRY_ASSIGN(AppRole role, pc_->EffectiveUserAppRole(app_.Id, store::storetypes::VariantId(0), user_.User,
                                                          app_.PrincipalId, app_.AccessType, AppRole::Viewer));
    // Having no role on the item is not enough for a refusal: a caller whose own role carries the
    // ViewApps privilege still gets through. Only when both are lacking is the answer 19.
    if (role == AppRole::None && !auth::RoleHasPrivilege(user_.Role, auth::AuthPrivilege::ViewApps)) {
      return Unexpected(NewApiUserError(19));
    }
    return Ok();
  }

 protected:
  Checker pc_;
  const bool change_;
  apicontext::DemandsTargetGUID guid_;
  store::AppRecord app_;
};

class contentListEndpoint final : public contentTagEndpoint {
 public:
  contentListEndpoint(std::shared_ptr<store::Store> store, Checker checker)
      : contentTagEndpoint(std::move(store), std::move(checker), false) {}
  ApiResult Handle() override {
    auto tags = store::ListAppTags(*store_, app_.Id);
    if (!tags) return errorResult(tags.error());
    return jsonResult(apps::v1::TagListJson(*tags));
  }
};

class addEndpoint final : public contentTagEndpoint {
 public:
  addEndpoint(std::shared_ptr<store::Store> store, Checker checker)
      : contentTagEndpoint(std::move(store), std::move(checker), true) {}
  // Runs after the item and the caller's right to change it have been checked in CheckPath. The
  // tag is loaded here, not in CheckPath, because its id comes in the body.
  Status CheckInputLoads(const Context& ctx) override {
    apitypes::Int64Str tagId;
    const std::map<std::string, std::function<Status(std::string_view)>, std::less<>> handlers = {
        {"tag_id", [&](std::string_view v) { return tagId.UnmarshalJSON(v); }},
    };
    HY_TRY(apicontext::JsonContentWithCheck(
        ctx, [&](std::string_view text) { return decodeObject(text, handlers); }, nullptr));
    auto tag = store::GetTagRecord(*store_, tagId.V);
    if (!tag) {
      // Not found is changed from 4 to 158, so a bad tag id in the body has a code of its own.
      // Other store errors pass through as they are.
      if (IsApiErrorCode(tag.error(), 4)) return Unexpected(NewApiUserError(158));
      return Unexpected(tag.error());
    }
    tag_ = std::move(*tag);
    return Ok();
  }
  ApiResult Handle() override {
    // The pair is filled by position, the tag before the item; the removal below uses the same
    // order.
    if (Status s = store::AssignTagToApp(*store_, {tag_.Id, app_.Id}); !s) return errorResult(s.error());
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::AddAppTag, {{"subject", &tag_}, {"object", &app_}},
                          tag_.Name, app_.Id);
    return emptyOk();
  }

 private:
  store::TagRecord tag_;
};

class removeEndpoint final : public contentTagEndpoint {
 public:
  removeEndpoint(std::shared_ptr<store::Store> store, Checker checker)
      : contentTagEndpoint(std::move(store), std::move(checker), true) {}
  // The base check goes first, so a caller who may not change the item is refused before the tag
  // is looked up and is not told whether that tag exists.
  Status CheckPath(const Context& ctx) override {
    HY_TRY(contentTagEndpoint::CheckPath(ctx));
    HY_TRY(id_.Setup(ctx));
    HY_TRY_ASSIGN(tag_, store::GetTagRecord(*store_, id_.Id));
    return Ok();
  }
  ApiResult Handle() override {
    if (Status s = store::UnassignTagToApp(*store_, {tag_.Id, app_.Id}); !s) return errorResult(s.error());
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::RemoveAppTag,
                          {{"subject", &tag_}, {"object", &app_}}, tag_.Name, app_.Id);
    return emptyOk();
  }

 private:
  apicontext::DemandsTargetId id_;
  store::TagRecord tag_;
};

// Lists the content that carries a tag. No single item is named in the path, so this builds on
// tagEndpoint directly, and Handle narrows the result to what the caller may see.
class contentEndpoint final : public tagEndpoint {
 public:
  contentEndpoint(std::shared_ptr<store::Store> store, Checker checker)
      : tagEndpoint(std::move(store), false), pc_(std::move(checker)) {}
  // Keeps the server address for Handle, which passes it on when it builds the output list.
  Status CheckEnvironment(const Context& ctx) override { return address_.Setup(ctx); }
  Status CheckPath(const Context& ctx) override {
    HY_TRY(id_.Setup(ctx));
    HY_TRY_ASSIGN(tag_, store::GetTagRecord(*store_, id_.Id));
    return Ok();
  }
  ApiResult Handle() override {
    const store::filter::EntityFilters filters = {{"tag", {tag_.Id}}};
    auto apps = store::ListAppRecordsAll(*store_, filters, "");
    if (!apps) return errorResult(apps.error());
    // Fills in the caller's role on each item and must come before VisibleApps, which is given
    // only the records and the caller's overall role, not the user.
    if (Status s = store::FillAppRolesForUser(*store_, *apps, user_.User); !s) return errorResult(s.error());
    // The records are moved out here, so apps must not be read below this line; the rest works on
    // visible.
    auto visible = apps::v1::VisibleApps(std::move(*apps), user_.Role);
    if (!visible) return errorResult(visible.error());
    auto dtos = apps::v1::NewContentListOutputDTO(*visible, user_.Role, address_.ServerAddress);
    if (!dtos) return errorResult(dtos.error());
    return jsonResult(apps::v1::ContentListJson(*dtos));
  }

 private:
  Checker pc_;
  apicontext::DemandsServerAddress address_;
  apicontext::DemandsTargetId id_;
  store::TagRecord tag_;
};

// E is named by the caller and the argument types are deduced. The closure copies the arguments
// and passes them on as copies, not moved, so one factory can make any number of endpoints.
template <class E, class... A>
LayeredEndpointFactory factoryOf(A... args) {
  return [=]() -> std::unique_ptr<LayeredEndpoint> { return std::make_unique<E>(args...); };
}

}  // namespace

LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store) { return factoryOf<listEndpoint>(store); }
LayeredEndpointFactory NewCreateFactory(std::shared_ptr<store::Store> store) {
  return factoryOf<createEndpoint>(store);
}
LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store) { return factoryOf<getEndpoint>(store); }
LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store) {
  return factoryOf<deleteEndpoint>(store);
}
LayeredEndpointFactory NewUpdateFactory(std::shared_ptr<store::Store> store) {
  return factoryOf<updateEndpoint>(store);
}
// The content factories take a permission checker as well; it is copied into the closure beside
// the store.
LayeredEndpointFactory NewContentListFactory(std::shared_ptr<store::Store> store, Checker checker) {
  return factoryOf<contentListEndpoint>(store, checker);
}
LayeredEndpointFactory NewAddFactory(std::shared_ptr<store::Store> store, Checker checker) {
  return factoryOf<addEndpoint>(store, checker);
}
LayeredEndpointFactory NewRemoveFactory(std::shared_ptr<store::Store> store, Checker checker) {
  return factoryOf<removeEndpoint>(store, checker);
}
LayeredEndpointFactory NewContentFactory(std::shared_ptr<store::Store> store, Checker checker) {
  return factoryOf<contentEndpoint>(store, checker);
}

}  // namespace halyard::api::tags::v1
