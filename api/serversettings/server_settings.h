// The read-only documents that tell the dashboard how the server is
// configured, as the caller may see it: GET /__api__/server_settings, its
// applications and scheduler documents, and /__api__/v1/server_settings/public.
// Each is built afresh from the current configuration on every request.
#pragma once

#include <memory>
#include <string>

#include "api/router/invoker/invoker.h"
#include "auth/authcontext/provider.h"
#include "branding/branding.h"
#include "config/configuration.h"
#include "mailsender/sender.h"
#include "store/store.h"

namespace halyard::api::serversettings {

// The default gallery feed's source repository, beside the catalogue's
// default feed address (Server.GalleryDefaultFeedURL).
inline constexpr std::string_view kDefaultGalleryFeedRepo = "https://code.kelbrook.example/halyard/gallery";

// Anyone; the members depend on sign-in and role. A request without a
// server address fails its set-up; a store failure while asking whether
// users exist, or a failing user-name validator, is a plain error (500).
router::invoker::InvokerFactory NewServerSettingsFactory(std::shared_ptr<const branding::Service> brandingService,
                                                         std::shared_ptr<store::Store> store,
                                                         std::shared_ptr<auth::authcontext::AuthProvider> provider,
                                                         std::shared_ptr<const mailsender::MailSenderFactory> msf);

// Signed-in callers only (22 otherwise).
router::invoker::InvokerFactory NewApplicationSettingsFactory();

// Signed-in callers only (22 otherwise); the optional `mode` path value must
// name a content mode (148) that runs processes (147).
router::invoker::InvokerFactory NewSchedulerSettingsFactory();

// Anyone, no caller looked up.
router::invoker::LayeredEndpointFactory NewPublicSettingsFactory(
    std::shared_ptr<const branding::Service> brandingService, std::shared_ptr<auth::authcontext::AuthProvider> provider,
    std::shared_ptr<store::Store> store, std::shared_ptr<const mailsender::MailSenderFactory> msf);

}  // namespace halyard::api::serversettings
