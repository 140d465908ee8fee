// Edge functions (/functions/v1/NAME) implemented natively: livekit-token (Voice service access tokens)
// and create-platform-checkout (token purchases through a payment provider), plus the local payment page.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "http_types.hpp"
#include "pg.hpp"

namespace halvane {

struct VoiceConfig {
  std::string url = "ws://127.0.0.1:7880";  // development defaults of a local Voice service
  std::string api_key = "devkey";
  std::string api_secret = "secret";
  int64_t token_ttl = 6 * 3600;
};

// A purchase as the payment provider sees it.
struct CheckoutOrder {
  std::string id, user_id, plan_key, label;
  int64_t quantity = 0, amount_cents = 0;
};

// Where the buyer pays. A provider answers the address of its payment page for an order; its confirmation
// (here the local page's "Pay") completes the purchase through complete_token_purchase.
class PaymentProvider {
 public:
  virtual ~PaymentProvider() = default;
  virtual std::string name() const = 0;
  virtual std::string checkout_url(const CheckoutOrder& order) = 0;
};

// The stand-in provider: a page on this server with the order, "Pay" and "Cancel".
class LocalPaymentPage : public PaymentProvider {
 public:
  explicit LocalPaymentPage(std::function<std::string()> base_url) : base_url_(std::move(base_url)) {}
  std::string name() const override { return "local"; }
  std::string checkout_url(const CheckoutOrder& order) override;

 private:
  std::function<std::string()> base_url_;
};

// The price and label of a checkout request, or why it is refused (shared rules of both implementations).
struct CheckoutPlan {
  std::string error;  // empty when valid
  std::string plan_key, label;
  int64_t quantity = 0, amount_cents = 0;
};
CheckoutPlan plan_checkout(const nlohmann::json& body);

class FunctionsHandler {
 public:
  FunctionsHandler(pg::Pool& pool, std::string jwt_secret, VoiceConfig voice, std::unique_ptr<PaymentProvider> payments,
                   std::function<bool(const std::string&)> return_url_allowed);
  // `name` is the part after /functions/v1/.
  Response handle(const Request& req, const std::string& name);
  // The local payment page: GET /pay/checkout/ID, POST /pay/checkout/ID/pay|cancel.
  Response payment_page(const Request& req, const std::string& rest);

 private:
  Response livekit_token(const Request& req);
  Response create_checkout(const Request& req);
  pg::Pool& pool_;
  std::string secret_;
  VoiceConfig voice_;
  std::unique_ptr<PaymentProvider> payments_;
  std::function<bool(const std::string&)> return_url_allowed_;
};

}  // namespace halvane
