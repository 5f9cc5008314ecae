// One handler per command. Each reads the rest of the request, answers it
// and says whether the connection goes on.
#pragma once

#include "ProtoSync.h"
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
// An upload whose request was read already (command 7 from a client of
// protocol 3): answered exactly as command 19.
Outcome ServeUpload(Request& request, UploadRequest upload);
Outcome HandleNodeOperation(Request& request);
Outcome HandleRemove(Request& request);

