// The one header that includes Lasso. Its own headers need glib, gobject,
// libxml2 and xmlsec first and wrap themselves in extern "C" in a way that
// breaks C++ when they are reached any other way.
#pragma once

#include <glib.h>
#include <glib-object.h>
#include <libxml/tree.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>
#include <xmlsec/crypto.h>

#include <lasso/lasso.h>
#include <lasso/xml/saml-2.0/samlp2_authn_request.h>
#include <lasso/xml/saml-2.0/samlp2_name_id_policy.h>

#include <memory>

namespace halyard::saml::sp {

struct GObjectUnref {
  void operator()(void* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace halyard::saml::sp
