-- Copyright the qxr authors.
-- The hub schema: the node-status catalog and the deployment-status table.
-- Hub files are made from this text by qxrhub-gen, which embeds it;
-- `qxrhub-gen --upgrade HUB` adds the indexes of this text that an older hub
-- file lacks.

CREATE TABLE INODESTS (
  NODE      TEXT,  -- managed-system name
  THRUNODE  TEXT,  -- node through which the managed system reports
  PRODUCT   TEXT,  -- product code
  HOSTADDR  TEXT,  -- address, carrying the host name as <NM>name</NM>
  Z3ONLINE  TEXT,  -- 'Y' online, 'N' offline
  VERSION   TEXT,  -- e.g. 06.30.02
  RESERVED  TEXT   -- fields split at ';', the first being the level
);
CREATE INDEX INODESTS_NODE ON INODESTS (NODE);
CREATE INDEX INODESTS_THRUNODE ON INODESTS (THRUNODE);
CREATE INDEX INODESTS_PRODUCT ON INODESTS (PRODUCT);
-- Covers the agent-by-host look-up (the agents of one product whose address
-- names a host): it reads this index alone, never the table rows.
CREATE INDEX INODESTS_PRODUCT_HOSTADDR ON INODESTS (PRODUCT, HOSTADDR, NODE);
-- The host name that an address carries, for the agents-on-a-host look-up
-- (HOSTADDR LIKE '*<NM>name</NM>*'): with letters folded, the bytes between
-- its only "<nm>" and the first "</nm>" behind it (none: the empty key);
-- "<nm>" for an address with more tags; NULL for one without. SQLite keeps
-- it for every writer (hub/sql/host_index.h explains the key).
CREATE INDEX INODESTS_HOSTNAME ON INODESTS (
  CASE
    WHEN instr(CAST(lower(HOSTADDR) AS BLOB), X'3C6E6D3E') = 0 THEN NULL
    WHEN instr(substr(CAST(lower(HOSTADDR) AS BLOB),
                      instr(CAST(lower(HOSTADDR) AS BLOB), X'3C6E6D3E') + 4), X'3C6E6D3E') > 0
      THEN X'3C6E6D3E'
    ELSE substr(substr(CAST(lower(HOSTADDR) AS BLOB),
                       instr(CAST(lower(HOSTADDR) AS BLOB), X'3C6E6D3E') + 4), 1,
                instr(substr(CAST(lower(HOSTADDR) AS BLOB),
                             instr(CAST(lower(HOSTADDR) AS BLOB), X'3C6E6D3E') + 4),
                      X'3C2F6E6D3E') - 1)
  END,
  PRODUCT);

CREATE TABLE QXRDPLY (
  TARGETMSN   TEXT,  -- managed system the request was for
  NODEID      TEXT,  -- node named with the request, '' when none
  PRODUCT     TEXT,  -- product code
  COMMAND     TEXT,  -- deployment command, e.g. GETCONFIG
  RETVAL      TEXT,  -- result code, '0' for success
  RETMSGID    TEXT,  -- message id of a failure
  RETMSGPARM  TEXT,  -- comma-separated message parameters
  CONTEXT     TEXT,  -- configuration text of a GETCONFIG request
  GTRANSID    TEXT   -- transaction id
);
CREATE INDEX QXRDPLY_TARGETMSN ON QXRDPLY (TARGETMSN);
