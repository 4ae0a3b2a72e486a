// Addresses as they may be shown: without the credentials that an address
// can carry ("https://user:secret@host/" is shown as "https://host/").
//
// Every text that names an address and may reach a person (error texts,
// log lines, the summary line) goes through this; the address itself, as
// requested, keeps its credentials.
#ifndef QM_PLATFORM_HTTP_ADDRESS_H_
#define QM_PLATFORM_HTTP_ADDRESS_H_

#include <string>
#include <string_view>

namespace qm::plat {

// `url` without the user information of its authority (everything up to
// and including the last "@" before the path, query or fragment). Works
// on any text, parsable or not: an absolute address ("scheme://...") and
// a network-path reference ("//...") lose their user information; any
// other text comes back unchanged.
std::string WithoutCredentials(std::string_view url);

}  // namespace qm::plat

#endif  // QM_PLATFORM_HTTP_ADDRESS_H_
