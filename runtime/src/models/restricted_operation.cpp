/*
 * Maps each configuration restriction kind to a RestrictedOperation error that carries the name of
 * that kind's variant.
 */
#include "runtime/src/models/restricted_operation.hpp"

namespace tarnwick {

TarnwickError restricted_operation(Restriction restriction) {
  switch (restriction) {
    case Restriction::DoNotUploadFiles: return TarnwickError::restricted_operation_named("DoNotUploadFiles");
    case Restriction::DoNotUploadIssues: return TarnwickError::restricted_operation_named("DoNotUploadIssues");
    case Restriction::DoNotUploadTestResults:
      return TarnwickError::restricted_operation_named("DoNotUploadTestResults");
    case Restriction::RunOnlyAdminTasks: return TarnwickError::restricted_operation_named("RunOnlyAdminTasks");
  }
  // Reached only for a value outside the four enumerators, and such a value is reported as
  // RunOnlyAdminTasks.
  return TarnwickError::restricted_operation_named("RunOnlyAdminTasks");
}

}  // namespace tarnwick
