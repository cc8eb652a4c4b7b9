#include "schema.h"

namespace kq::machine {

// Tables are created if missing each time a process first opens a machine, so a machine
// made by an older build gains the tables a newer one needs.
const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS meta(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS changes(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  path TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS reg_keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  uname TEXT NOT NULL,
  upath TEXT NOT NULL UNIQUE,
  class TEXT NOT NULL DEFAULT '',
  sd TEXT NOT NULL DEFAULT '',
  mtime INTEGER NOT NULL,
  UNIQUE(parent, uname));
CREATE TABLE IF NOT EXISTS reg_values(
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  uname TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, uname));
CREATE TABLE IF NOT EXISTS users(
  sid TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  admin INTEGER NOT NULL,
  profile TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
  id INTEGER PRIMARY KEY,
  user_sid TEXT,
  state TEXT NOT NULL,
  console INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS file_opens(
  id INTEGER PRIMARY KEY,
  dev INTEGER NOT NULL,
  ino INTEGER NOT NULL,
  pid INTEGER NOT NULL,
  pstart INTEGER NOT NULL,
  access INTEGER NOT NULL,
  share INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS file_opens_ino ON file_opens(dev, ino);
CREATE TABLE IF NOT EXISTS processes(
  pid INTEGER NOT NULL,
  start INTEGER NOT NULL,
  parent_pid INTEGER NOT NULL DEFAULT 0,
  parent_start INTEGER NOT NULL DEFAULT 0,
  image TEXT NOT NULL,
  command_line TEXT NOT NULL,
  session INTEGER NOT NULL,
  user_sid TEXT NOT NULL,
  elevated INTEGER NOT NULL DEFAULT 1,
  wow64 INTEGER NOT NULL DEFAULT 0,
  job INTEGER,
  created INTEGER NOT NULL DEFAULT 0,
  exit_code INTEGER,
  ended INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(pid, start));
CREATE INDEX IF NOT EXISTS processes_job ON processes(job) WHERE job IS NOT NULL;
CREATE TABLE IF NOT EXISTS jobs(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner_pid INTEGER NOT NULL,
  owner_start INTEGER NOT NULL,
  limit_flags INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS session_flags(
  id INTEGER PRIMARY KEY,
  locked INTEGER NOT NULL DEFAULT 0,
  logon_time INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS power_state(
  id INTEGER PRIMARY KEY CHECK(id = 1),
  source TEXT NOT NULL DEFAULT 'simulated',
  host_path TEXT NOT NULL DEFAULT '/sys/class/power_supply',
  ac_online INTEGER NOT NULL DEFAULT 1,
  display INTEGER NOT NULL DEFAULT 1,
  processor_mhz INTEGER NOT NULL DEFAULT 0,
  last_sleep INTEGER NOT NULL DEFAULT 0,
  last_wake INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS power_batteries(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  manufacturer TEXT NOT NULL DEFAULT '',
  serial TEXT NOT NULL DEFAULT '',
  unique_id TEXT NOT NULL DEFAULT '',
  chemistry TEXT NOT NULL DEFAULT '',
  present INTEGER NOT NULL DEFAULT 1,
  designed_capacity INTEGER NOT NULL,
  full_capacity INTEGER NOT NULL,
  remaining_capacity INTEGER NOT NULL,
  rate INTEGER NOT NULL DEFAULT 0,
  voltage INTEGER NOT NULL DEFAULT 0,
  cycle_count INTEGER NOT NULL DEFAULT 0,
  alert_low INTEGER NOT NULL DEFAULT 0,
  alert_warning INTEGER NOT NULL DEFAULT 0,
  charge_rate INTEGER NOT NULL DEFAULT 0,
  discharge_rate INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS devices(
  ord INTEGER PRIMARY KEY AUTOINCREMENT,
  instance_id TEXT NOT NULL,
  uinstance TEXT NOT NULL UNIQUE,
  class_guid TEXT NOT NULL,
  present INTEGER NOT NULL DEFAULT 1,
  disabled INTEGER NOT NULL DEFAULT 0,
  problem INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS device_interfaces(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  class_guid TEXT NOT NULL,
  device TEXT NOT NULL,
  reference TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1);
CREATE INDEX IF NOT EXISTS device_interfaces_class ON device_interfaces(class_guid);
CREATE TABLE IF NOT EXISTS services(
  uname TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type INTEGER NOT NULL,
  start_type INTEGER NOT NULL,
  error_control INTEGER NOT NULL DEFAULT 1,
  image_path TEXT NOT NULL DEFAULT '',
  display_name TEXT NOT NULL DEFAULT '',
  object_name TEXT NOT NULL DEFAULT '',
  load_order_group TEXT NOT NULL DEFAULT '',
  dependencies TEXT NOT NULL DEFAULT '',
  simulated INTEGER NOT NULL DEFAULT 1,
  accepts_stop INTEGER NOT NULL DEFAULT 1,
  start_ms INTEGER NOT NULL DEFAULT 0,
  stop_ms INTEGER NOT NULL DEFAULT 0,
  state INTEGER NOT NULL DEFAULT 1,
  due INTEGER NOT NULL DEFAULT 0,
  exit_code INTEGER NOT NULL DEFAULT 1077,
  pid INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS service_runs(
  uname TEXT PRIMARY KEY,
  channel TEXT NOT NULL,
  args TEXT NOT NULL DEFAULT '',
  starter_pid INTEGER NOT NULL DEFAULT 0,
  starter_start INTEGER NOT NULL DEFAULT 0,
  proc_start INTEGER NOT NULL DEFAULT 0,
  connected INTEGER NOT NULL DEFAULT 0,
  rep_type INTEGER NOT NULL DEFAULT 0,
  rep_accepted INTEGER NOT NULL DEFAULT 0,
  rep_specific INTEGER NOT NULL DEFAULT 0,
  rep_checkpoint INTEGER NOT NULL DEFAULT 0,
  rep_wait_hint INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS service_runs_channel ON service_runs(channel);
CREATE TABLE IF NOT EXISTS service_status_log(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uname TEXT NOT NULL,
  name TEXT NOT NULL,
  time INTEGER NOT NULL,
  pid INTEGER NOT NULL,
  by_manager INTEGER NOT NULL,
  type INTEGER NOT NULL,
  state INTEGER NOT NULL,
  accepted INTEGER NOT NULL,
  win32_exit INTEGER NOT NULL,
  specific_exit INTEGER NOT NULL,
  checkpoint INTEGER NOT NULL,
  wait_hint INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS service_status_log_name ON service_status_log(uname);
CREATE TABLE IF NOT EXISTS service_controls(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uname TEXT NOT NULL,
  channel TEXT NOT NULL,
  code INTEGER NOT NULL,
  sender INTEGER NOT NULL,
  answer INTEGER);
)SQL";

}  // namespace kq::machine
