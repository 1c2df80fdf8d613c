-- The database and the least-privileged role the server connects as. Run it once as a
-- PostgreSQL superuser (or a role with CREATEROLE and CREATEDB); on Debian, as the postgres
-- system user, reading the file from standard input (that user may not enter your checkout):
--
--   sudo -u postgres psql -v role=murvale -v db=murvale -f - <deploy/postgres-role.sql
--   sudo -u postgres psql -c '\password murvale'
--
-- The second line asks for the password twice and sends only its SCRAM hash, so the password is
-- on no command line and in no shell history. (-v password='...' sets it here instead.)
--
-- The role may log in, reach this one database and create tables in its public schema: the
-- server creates its tables on first start and owns them, so it has every right on them and
-- no other. It cannot create databases or roles, bypass row security or replicate, and other
-- databases stay closed to it. The database belongs to the role running this file, not to the
-- server's, so the server cannot drop it or change who may connect.

\if :{?password}
CREATE ROLE :"role" LOGIN PASSWORD :'password'
  NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS;
\else
CREATE ROLE :"role" LOGIN
  NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS;
\endif
CREATE DATABASE :"db";
REVOKE ALL ON DATABASE :"db" FROM PUBLIC;
GRANT CONNECT ON DATABASE :"db" TO :"role";

\connect :"db"
-- PostgreSQL 15 already keeps CREATE on public from everyone else; said again for clusters
-- upgraded from older versions, where every role had it.
REVOKE CREATE ON SCHEMA public FROM PUBLIC;
GRANT USAGE, CREATE ON SCHEMA public TO :"role";
