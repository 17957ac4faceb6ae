// Smoke test of the generated perception service: one YAML text each way.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "kestrane_arm_perception_srvs/srv/arm_perception_common.hpp"

using kestrane_arm_perception_srvs::srv::ArmPerceptionCommon;

// Fixes both halves of the service at one std::string, first at compile time and then on live
// objects. A field of another type stops the build, so the test body only has to show that the
// text starts empty, survives a copy and takes part in comparison.
static_assert(std::is_same_v<decltype(ArmPerceptionCommon::Request::request_yaml), std::string>,
              "the request carries one YAML text");
static_assert(std::is_same_v<decltype(ArmPerceptionCommon::Response::response_yaml), std::string>,
              "the response carries one YAML text");

TEST(ArmPerceptionCommon, CarriesOneTextEachWay) {
  auto request = std::make_shared<ArmPerceptionCommon::Request>();
  EXPECT_TRUE(request->request_yaml.empty());
  request->request_yaml = "task_name: openlid\ntask_type: check_lid\ntranslation: [1, 2, 3]";
  const ArmPerceptionCommon::Request copy = *request;
  EXPECT_EQ(copy, *request);
  EXPECT_EQ(copy.request_yaml.size(), request->request_yaml.size());

  ArmPerceptionCommon::Response response;
  EXPECT_TRUE(response.response_yaml.empty());
  response.response_yaml = "success: true\nmessage: ~\n";
  // The text is not parsed here; being non-empty is enough to differ from a fresh response.
  EXPECT_NE(response, ArmPerceptionCommon::Response());
}
