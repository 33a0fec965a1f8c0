// Every message and service of Pal and Head, and the codec that encodes, decodes and renders them.
#pragma once

#include "rpc/services/head/head.grpc.pb.h"
#include "rpc/services/head/models.pb.h"
#include "rpc/services/pal/curl.pb.h"
#include "rpc/services/pal/dns.pb.h"
#include "rpc/services/pal/http.pb.h"
#include "rpc/services/pal/network_context.pb.h"
#include "rpc/services/pal/pal.grpc.pb.h"
#include "rpc/services/pal/path_observation.pb.h"
#include "rpc/services/pal/ping.pb.h"
#include "rpc/services/pal/scan.pb.h"
#include "rpc/services/pal/system.pb.h"
#include "rpc/services/pal/throughput.pb.h"
#include "rpc/src/codec.hpp"
#include "rpc/src/debug_text.hpp"
#include "rpc/src/grpc_codec.hpp"
#include "rpc/src/ping_text.hpp"
#include "rpc/src/schema.hpp"
#include <google/protobuf/empty.pb.h>
