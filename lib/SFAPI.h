// Self-contained requests: each opens its own plain channel for one
// request and closes it on return.
#pragma once

#include "ConnectionInfo.h"
#include "ProtoClient.h"

#include <cstdint>
#include <string>
#include <vector>

int SFAPICreateDirectory(const AuthInfo& auth, uint64_t sync_id, const std::string& path, ObjectInfo& info);
int SFAPIRemoveFile(const AuthInfo& auth, uint64_t sync_id, const std::string& path, ObjectInfo& info);
int SFAPIRemoveDirectory(const AuthInfo& auth, uint64_t sync_id, const std::string& path, ObjectInfo& info);
// On a failure while reading the list, |events| is emptied.
int SFAPIPullEvent(const AuthInfo& auth, uint64_t sync_id, uint64_t& new_sync_id, std::vector<Event>& events,
                   uint64_t max_events = kDefaultMaxPullEvents);
int SFAPITestConnection(const std::string& address, int port, uint8_t& proto_version, std::string& serial,
                        std::string& server_id);
// The connection test over the channel kind the settings select; a TLS
// channel checks its peer by |trust|.
int ProtoTestConnectionProxyTunnel(const std::string& address, int port, const ProxyInfo& proxy,
                                   const TunnelInfo& tunnel, bool use_tls, uint8_t& proto_version,
                                   std::string& serial, std::string& server_id,
                                   const TlsTrust& trust = TlsTrust());
