// One handler per command. Each reads the rest of the request, answers it
// and says whether the connection goes on.
#pragma once

#include "Request.h"

Outcome HandleTestConnection(Request& request);
Outcome HandleAuth(Request& request);
Outcome HandleCheckUser(Request& request);
Outcome HandleAuth2(Request& request);
Outcome HandleListView(Request& request);
Outcome HandleConnect(Request& request);
Outcome HandlePull(Request& request);
Outcome HandleDownload(Request& request);
Outcome HandleUpload(Request& request);
Outcome HandleNodeOperation(Request& request);
Outcome HandleRemove(Request& request);

