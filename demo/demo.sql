-- Copyright the qxr authors.
-- The demo installation: six hosts behind one monitoring server, with
-- operating-system agents, application agents and their configuration
-- requests. demo/README.md tells what each agent shows.

-- Node-status catalog -------------------------------------------------------
-- NODE, THRUNODE, PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED

-- The monitoring server itself: refused when asked for (-m hub01).
INSERT INTO INODESTS VALUES ('hub01', 'hub01', 'EM', 'ip.pipe:#10.0.0.2[1918]<NM>hub01</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;');

-- web01: UX host with three configured application agents.
INSERT INTO INODESTS VALUES ('web01', 'hub01', 'UX', 'ip.pipe:#10.0.4.11[1918]<NM>web01</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;');
INSERT INTO INODESTS VALUES ('web01:DB', 'web01', 'DB', 'ip.pipe:#10.0.4.11[1920]<NM>web01</NM>', 'Y', '06.30.01', '02;2024-08-14;x86_64;default;');
INSERT INTO INODESTS VALUES ('web01:MQ', 'web01', 'MQ', 'ip.pipe:#10.0.4.11[1921]<NM>web01</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;');
INSERT INTO INODESTS VALUES ('web01:WA', 'web01', 'WA', 'ip.pipe:#10.0.4.11[1922]<NM>web01</NM>', 'Y', '06.30.02', '03;2024-10-01;x86_64;default;');

-- web02: LZ host with an offline agent, a queue agent and one whose OS agent
-- is not running.
INSERT INTO INODESTS VALUES ('web02', 'hub01', 'LZ', 'ip.pipe:#10.0.4.12[1918]<NM>web02</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;');
INSERT INTO INODESTS VALUES ('web02:DB', 'web02', 'DB', 'ip.pipe:#10.0.4.12[1920]<NM>web02</NM>', 'N', '06.30.01', '02;2024-08-14;x86_64;default;');
INSERT INTO INODESTS VALUES ('web02:MQ', 'web02', 'MQ', 'ip.pipe:#10.0.4.12[1921]<NM>web02</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;');
INSERT INTO INODESTS VALUES ('web02:JV', 'web02', 'JV', 'ip.pipe:#10.0.4.12[1923]<NM>web02</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;');

-- db01: NT host; two database instances, and a queue agent without basic settings.
INSERT INTO INODESTS VALUES ('db01', 'hub01', 'NT', 'ip.pipe:#10.0.5.21[1918]<NM>db01</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;');
INSERT INTO INODESTS VALUES ('db01:DB', 'db01', 'DB', 'ip.pipe:#10.0.5.21[1920]<NM>db01</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;');
INSERT INTO INODESTS VALUES ('db01:MQ', 'db01', 'MQ', 'ip.pipe:#10.0.5.21[1921]<NM>db01</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;');

-- db02: UX host whose database agent's configuration request failed.
INSERT INTO INODESTS VALUES ('db02', 'hub01', 'UX', 'ip.pipe:#10.0.5.22[1918]<NM>db02</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;');
INSERT INTO INODESTS VALUES ('db02:DB', 'db02', 'DB', 'ip.pipe:#10.0.5.22[1920]<NM>db02</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;');

-- app01: NT host with a universal agent and a subnode agent reporting through it.
INSERT INTO INODESTS VALUES ('app01', 'hub01', 'NT', 'ip.pipe:#10.0.6.31[1918]<NM>app01</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;');
INSERT INTO INODESTS VALUES ('app01:JV', 'app01', 'JV', 'ip.pipe:#10.0.6.31[1920]<NM>app01</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;');
INSERT INTO INODESTS VALUES ('app01:UA', 'app01', 'UA', 'ip.pipe:#10.0.6.31[1921]<NM>app01</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;');
INSERT INTO INODESTS VALUES ('app01:HT', 'app01:UA', 'HT', 'ip.pipe:#10.0.6.31[1921]<NM>app01</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;');

-- edge01: LZ host without a level in its RESERVED field, and an agent that
-- reports through a node the hub does not know.
INSERT INTO INODESTS VALUES ('edge01', 'hub01', 'LZ', 'ip.pipe:#10.0.7.41[1918]<NM>edge01</NM>', 'Y', '06.30.02', '');
INSERT INTO INODESTS VALUES ('edge01:MQ', 'relay09', 'MQ', 'ip.pipe:#10.0.7.41[1921]<NM>edge01</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;');

-- Deployment-status table ---------------------------------------------------
-- TARGETMSN, NODEID, PRODUCT, COMMAND, RETVAL, RETMSGID, RETMSGPARM, CONTEXT, GTRANSID
-- Each configured agent has two GETCONFIG rows with the same CONTEXT: NODEID ''
-- answers a command line naming the managed system (-m), NODEID = the host's
-- node answers one naming the node (-t ... -n HOST).

-- web01:DB, one instance.
INSERT INTO QXRDPLY VALUES ('web01:DB', '', 'DB', 'GETCONFIG', '0', '', '', '# database agent of web01
[instance main]
[basic]
PORT = 50000
DATABASE = orders
USER = monitor
', '1001');
INSERT INTO QXRDPLY VALUES ('web01:DB', 'web01', 'DB', 'GETCONFIG', '0', '', '', '# database agent of web01
[instance main]
[basic]
PORT = 50000
DATABASE = orders
USER = monitor
', '1002');

-- web01:MQ, two instances.
INSERT INTO QXRDPLY VALUES ('web01:MQ', '', 'MQ', 'GETCONFIG', '0', '', '', '[instance primary]
[basic]
PORT = 1414
QUEUES = 12
[instance standby]
[basic]
PORT = 1415
QUEUES = 12
', '1003');
INSERT INTO QXRDPLY VALUES ('web01:MQ', 'web01', 'MQ', 'GETCONFIG', '0', '', '', '[instance primary]
[basic]
PORT = 1414
QUEUES = 12
[instance standby]
[basic]
PORT = 1415
QUEUES = 12
', '1004');

-- web01:WA, sections besides "basic" (only the basic entries are shown).
INSERT INTO QXRDPLY VALUES ('web01:WA', '', 'WA', 'GETCONFIG', '0', '', '', '[instance shop]
[basic]
URL = http://web01:8080/shop
TITLE = "Shop front"
[advanced]
POLL = 60
[logging]
LEVEL = info
', '1005');
INSERT INTO QXRDPLY VALUES ('web01:WA', 'web01', 'WA', 'GETCONFIG', '0', '', '', '[instance shop]
[basic]
URL = http://web01:8080/shop
TITLE = "Shop front"
[advanced]
POLL = 60
[logging]
LEVEL = info
', '1006');

-- web02:DB, offline, one instance.
INSERT INTO QXRDPLY VALUES ('web02:DB', '', 'DB', 'GETCONFIG', '0', '', '', '[instance main]
[basic]
PORT = 50000
', '1007');
INSERT INTO QXRDPLY VALUES ('web02:DB', 'web02', 'DB', 'GETCONFIG', '0', '', '', '[instance main]
[basic]
PORT = 50000
', '1008');

-- web02:MQ, one instance.
INSERT INTO QXRDPLY VALUES ('web02:MQ', '', 'MQ', 'GETCONFIG', '0', '', '', '[instance main]
[basic]
PORT = 1414
QUEUES = 4
', '1019');
INSERT INTO QXRDPLY VALUES ('web02:MQ', 'web02', 'MQ', 'GETCONFIG', '0', '', '', '[instance main]
[basic]
PORT = 1414
QUEUES = 4
', '1020');

-- web02:JV, the operating-system agent that manages it is not running (19).
INSERT INTO QXRDPLY VALUES ('web02:JV', '', 'JV', 'GETCONFIG', '19', '', 'web02', '', '1009');
INSERT INTO QXRDPLY VALUES ('web02:JV', 'web02', 'JV', 'GETCONFIG', '19', '', 'web02', '', '1010');

-- db01:DB, two instances; a value with characters that XML escapes.
INSERT INTO QXRDPLY VALUES ('db01:DB', '', 'DB', 'GETCONFIG', '0', '', '', '; two databases on one server
[instance orders]
[basic]
PORT = 50000
FILTER = level >= 3 & source <> ''test''
[instance billing]
[basic]
PORT = 50001
[advanced]
TRACE = off
', '1011');
INSERT INTO QXRDPLY VALUES ('db01:DB', 'db01', 'DB', 'GETCONFIG', '0', '', '', '; two databases on one server
[instance orders]
[basic]
PORT = 50000
FILTER = level >= 3 & source <> ''test''
[instance billing]
[basic]
PORT = 50001
[advanced]
TRACE = off
', '1012');

-- db01:MQ, an instance without a "basic" section: only its INSTANCE line.
INSERT INTO QXRDPLY VALUES ('db01:MQ', '', 'MQ', 'GETCONFIG', '0', '', '', '[instance relay]
[advanced]
CHANNELS = 8
', '1013');
INSERT INTO QXRDPLY VALUES ('db01:MQ', 'db01', 'MQ', 'GETCONFIG', '0', '', '', '[instance relay]
[advanced]
CHANNELS = 8
', '1014');

-- db02:DB, the deployment component reports an error (QXRDP0012E: managed
-- system, command).
INSERT INTO QXRDPLY VALUES ('db02:DB', '', 'DB', 'GETCONFIG', '4', 'QXRDP0012E', 'db02:DB,GETCONFIG', '', '1015');
INSERT INTO QXRDPLY VALUES ('db02:DB', 'db02', 'DB', 'GETCONFIG', '4', 'QXRDP0012E', 'db02:DB,GETCONFIG', '', '1016');

-- app01:JV, one instance with a quoted value.
INSERT INTO QXRDPLY VALUES ('app01:JV', '', 'JV', 'GETCONFIG', '0', '', '', '[instance app]
[basic]
HEAP = 2048
ARGS = "-server -verbose"
', '1017');
INSERT INTO QXRDPLY VALUES ('app01:JV', 'app01', 'JV', 'GETCONFIG', '0', '', '', '[instance app]
[basic]
HEAP = 2048
ARGS = "-server -verbose"
', '1018');
