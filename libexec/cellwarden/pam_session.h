// The account's PAM session, held by the root process for as long as the
// program runs (-P). The library is loaded only for it.
#pragma once

#include <map>
#include <string>

struct pam_handle;

namespace cellwarden {

// Opens the session of account with service while we are root, after
// proving password when it is not empty (it is wiped), and adds the
// session's variables to env where env does not name them. Dies on failure.
pam_handle* openSession(const std::string& service, const std::string& account, std::string& password,
                        std::map<std::string, std::string>& env);
// Closes the session and deletes its credentials; a failure is only told.
void closeSession(pam_handle* handle);

}  // namespace cellwarden
