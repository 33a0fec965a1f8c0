// SslGetCertInfo: certificate details are not collected; every request gets the error arm
// "Unimplemented" and no connection is made.
#include "pal/src/rpc/service/pal_service.hpp"

namespace pal::rpc::service {

asio::awaitable<Response<tarnwick::SslGetCertInfoResponse>> PalService::ssl_get_cert_info(
    Request<tarnwick::SslGetCertInfoRequest>) const {
  tarnwick::SslGetCertInfoResponse reply;
  reply.mutable_failure()->set_message("Unimplemented");
  co_return reply;
}

}  // namespace pal::rpc::service
