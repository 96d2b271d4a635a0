#include "control/routes.hpp"

namespace velarin::control {

Reply handleProfilesImport(config::Manager&, const Request&) { return errorReply(400, "not implemented"); }
Reply handleSubscriptionsImport(config::Manager&, const Request&) { return errorReply(400, "not implemented"); }
Reply handleSubscriptionsRefresh(config::Manager&, const Request&) { return errorReply(400, "not implemented"); }

}  // namespace velarin::control
