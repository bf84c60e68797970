/*
 * Files a kill order in the store for the node a job runs on, and refuses when that node is
 * unknown.
 */
#include "job/jobkill/jobkill.h"

#include "store/job_metrics.h"

namespace halyard::job::jobkill {

const Error ErrMissingHostName = errors::New("job is missing hostname");

Status CreateSafeJobKillOrder(const std::shared_ptr<zqlog::Logger>& logger, store::StatementRunner& db,
                              const store::JobRecord& job) {
  // Checked before anything is written: a process id has meaning only on its own host, and
  // elsewhere it may belong to another process.
  if (!job.HostName.Valid) {
    logger->Warnf("Unable to create kill order for job %v: no hostname. Ignoring to avoid killing an incorrect process.",
                  job.Id);
    return Unexpected(ErrMissingHostName);
  }
  store::JobKillOrderRecord order;
  order.JobId = job.Id;
  order.State = store::JobKillOrderRequested;
  order.Hostname = job.HostName.String;
  return store::CreateJobKillOrder(db, order);
}

}  // namespace halyard::job::jobkill
