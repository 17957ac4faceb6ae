// The arm task manager program: ROS arguments only, e.g.
//   arm_task_manager --ros-args --params-file <share>/config/arm_task_manager.yaml
#include "kestrane_arm_task_manager/arm_task_manager.hpp"

int main(int argc, char** argv) {
  return kestrane_arm::RunArmTaskManager(argc, argv);
}
