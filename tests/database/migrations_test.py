#!/usr/bin/env python3
"""db/migrate on the test PostgreSQL server (TEST_PG_URL, a superuser URL).

A database made from the schema before the first migration, with rows in every table, is brought
up to date: afterwards its schema is the one db/schema.sql makes, every row is still there, and
a second run changes nothing. An empty database gets db/schema.sql; two runs at once apply each
migration once; the service's pool_* settings in the connection string are no obstacle.

Usage: migrations_test.py
"""

import os
import subprocess
import sys
import threading
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MIGRATE = os.path.join(ROOT, "db", "migrate")
BEFORE = os.path.join(ROOT, "tests", "database", "schema_before_001.sql")
SCHEMA = os.path.join(ROOT, "db", "schema.sql")

passed = 0
failed = 0


def check(cond, what):
    global passed, failed
    if cond:
        passed += 1
        print(f"ok: {what}")
    else:
        failed += 1
        print(f"FAILED: {what}")
    return cond


ENV = {**os.environ, "PGOPTIONS": "-c client_min_messages=warning"}


def psql(url, sql=None, file=None):
    args = ["psql", "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", url]
    args += ["-f", file] if file else ["-c", sql]
    r = subprocess.run(args, capture_output=True, text=True, env=ENV)
    if r.returncode != 0:
        raise RuntimeError(f"psql: {r.stderr.strip()}")
    return r.stdout.strip()


def url_with_db(url, db):
    u = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit((u.scheme, u.netloc, "/" + db, u.query, u.fragment))


def fresh(admin, name, schema=None):
    psql(admin, f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
    psql(admin, f'CREATE DATABASE "{name}"')
    url = url_with_db(admin, name)
    if schema:
        psql(url, file=schema)
    return url


def migrate(url):
    return subprocess.run([MIGRATE, url], capture_output=True, text=True, env=ENV)


def schema_of(url):
    r = subprocess.run(["pg_dump", "--schema-only", "--no-owner", "--no-privileges", url],
                       capture_output=True, text=True, check=True, env=ENV)
    # Comments, settings and the dump's own session guards name nothing of the schema itself.
    return [l for l in r.stdout.splitlines() if l and not l.startswith(("--", "SET ", "\\restrict", "\\unrestrict",
                                                                        "SELECT pg_catalog.set_config"))]


SEED = """
INSERT INTO users (uuid, username, email, password_hash, role) VALUES
  ('0f8fad5b-d9cb-469f-a165-70867728950e', 'Steve', 'steve@example.com', 'hash-1', 'admin'),
  ('7c9e6679-7425-40de-944b-e07fc1f90ae7', 'Alex', 'alex@example.com', 'hash-2', 'user');
INSERT INTO profiles (user_id, skin_hash, cape_hash) VALUES (1, repeat('a', 40), NULL), (2, NULL, repeat('b', 40));
INSERT INTO access_tokens (user_id, access_token, client_token) VALUES (1, 'token-1', 'launcher'), (2, 'token-2', '');
INSERT INTO game_servers (name, address, motd, player_count) VALUES ('Lobby', 'play.example:25565', 'hi', 3);
INSERT INTO modpacks (name, display_name, minecraft_version) VALUES ('pack', 'Pack', '1.20.1');
INSERT INTO modpack_files (modpack_id, relative_path, file_hash, file_size) VALUES (1, 'mods/a.jar', repeat('c', 40), 12);
"""

TABLES = ["users", "profiles", "access_tokens", "game_servers", "modpacks", "modpack_files"]


def rows(url, columns_of):
    out = {}
    for t in TABLES:
        cols = columns_of[t]
        out[t] = psql(url, f"SELECT {', '.join(cols)} FROM {t} ORDER BY id")
    return out


def main():
    admin = os.environ.get("TEST_PG_URL", "")
    if not admin.startswith(("postgres://", "postgresql://")):
        print("error: TEST_PG_URL must name the test PostgreSQL server as a URL")
        sys.exit(1)
    names = ["migrate_old", "migrate_new", "migrate_empty", "migrate_race"]
    try:
        old = fresh(admin, "migrate_old", BEFORE)
        psql(old, SEED)
        columns_of = {t: psql(old, f"SELECT string_agg(column_name, ',' ORDER BY ordinal_position) "
                                   f"FROM information_schema.columns WHERE table_name = '{t}'").split(",")
                      for t in TABLES}
        before = rows(old, columns_of)

        # With the service's own pool settings in the string, as DATABASE_URL may have them.
        r = migrate(old + ("&" if "?" in old else "?") + "pool_max_conns=4")
        check(r.returncode == 0, f"db/migrate upgrades the old database ({r.stderr.strip()})")
        check("applying 001_game_sessions.sql" in r.stdout, f"it says what it applied ({r.stdout.strip()!r})")
        check(rows(old, columns_of) == before, "every row of every table is still there, unchanged")
        check(psql(old, "SELECT count(*) FROM profiles WHERE skin_model IS NULL") == "2",
              "existing profiles have the classic skin model")

        new = fresh(admin, "migrate_new", SCHEMA)
        check(schema_of(old) == schema_of(new), "the upgraded schema is the one db/schema.sql makes")
        if schema_of(old) != schema_of(new):
            a, b = set(schema_of(old)), set(schema_of(new))
            print("  only upgraded:", sorted(a - b), "\n  only new:", sorted(b - a))
        check(psql(old, "SELECT string_agg(name, ',' ORDER BY name) FROM schema_migrations") ==
              psql(new, "SELECT string_agg(name, ',' ORDER BY name) FROM schema_migrations"),
              "both record the same migrations")

        r = migrate(old)
        check(r.returncode == 0 and "applying" not in r.stdout, f"a second run applies nothing ({r.stdout.strip()!r})")
        r = migrate(new)
        check(r.returncode == 0 and r.stdout.strip() == "", f"a new database needs nothing ({r.stdout.strip()!r})")

        empty = fresh(admin, "migrate_empty")
        r = migrate(empty)
        check(r.returncode == 0 and "loading db/schema.sql" in r.stdout,
              f"an empty database gets db/schema.sql ({r.stdout.strip()!r} {r.stderr.strip()!r})")
        check(schema_of(empty) == schema_of(new), "and then has the current schema")

        race = fresh(admin, "migrate_race", BEFORE)
        results = []
        threads = [threading.Thread(target=lambda: results.append(migrate(race))) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check(all(x.returncode == 0 for x in results), "three runs at once all succeed")
        check(sum("applying 001_game_sessions.sql" in x.stdout for x in results) == 1,
              "and exactly one of them applies the migration")
        check(schema_of(race) == schema_of(new), "leaving the current schema")

        bad = subprocess.run([MIGRATE, url_with_db(admin, "migrate_none_such")], capture_output=True, text=True)
        check(bad.returncode != 0, "a database that cannot be reached fails the run")
    finally:
        for n in names:
            try:
                psql(admin, f'DROP DATABASE IF EXISTS "{n}" WITH (FORCE)')
            except Exception:
                pass
    print(f"{passed} passed, {failed} failed")
    sys.exit(0 if failed == 0 else 1)


if __name__ == "__main__":
    main()
