-- The database and the least-privileged role the server connects as. Run it once as a
-- PostgreSQL superuser (or a role with CREATEROLE and CREATEDB):
--
--   psql -v role=murvale -v db=murvale -v password='...' -f deploy/postgres-role.sql
--
-- The role may log in, reach this one database and create tables in its public schema: the
-- server creates its tables on first start and owns them, so it has every right on them and
-- no other. It cannot create databases or roles, bypass row security or replicate, and other
-- databases stay closed to it. The database belongs to the role running this file, not to the
-- server's, so the server cannot drop it or change who may connect.

CREATE ROLE :"role" LOGIN PASSWORD :'password'
  NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS;
CREATE DATABASE :"db";
REVOKE ALL ON DATABASE :"db" FROM PUBLIC;
GRANT CONNECT ON DATABASE :"db" TO :"role";

\connect :"db"
-- PostgreSQL 15 already keeps CREATE on public from everyone else; said again for clusters
-- upgraded from older versions, where every role had it.
REVOKE CREATE ON SCHEMA public FROM PUBLIC;
GRANT USAGE, CREATE ON SCHEMA public TO :"role";
