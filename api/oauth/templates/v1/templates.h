// The templates API under /__api__/v1/oauth/templates: the catalogue as a
// user interface draws integration forms from it, without any rendering
// text. Publishers and administrators only.
#pragma once

#include <memory>
#include <string>

#include "api/router/invoker/invoker.h"
#include "auth/oauth2/templates.h"

namespace halyard::api::oauth::templates::v1 {

using router::invoker::LayeredEndpointFactory;
using Templates = std::shared_ptr<const auth::oauth2::OAuthTemplateStore>;

// The JSON of one template as the API answers it.
std::string TemplateJSON(const auth::oauth2::OAuthTemplate& t);

// GET: every template in catalogue order; viewers get 22.
LayeredEndpointFactory NewListFactory(Templates templates);
// GET :key: 4 for a key no template has exactly.
LayeredEndpointFactory NewGetFactory(Templates templates);

}  // namespace halyard::api::oauth::templates::v1
