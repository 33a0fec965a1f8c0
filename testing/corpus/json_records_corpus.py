#!/usr/bin/python3
"""Writes a corpus of JSON documents for the record readers: OUTDIR/<Record>/NNNN-<case>.json.

Usage: json_records_corpus.py OUTDIR [RECORD...]

The cases are derived from each record's field list (name, kind, required or optional): the valid
object and array forms, every required key missing, every key repeated (after a null too), wrong
kinds of value for every field, integers at and beyond their ranges, UUIDs in every text form and
in broken ones, foreign members nesting deeply, keys differing in letter case, short and long
arrays, trailing commas and characters, and values that are no record at all. Deterministic.
"""

import json
import os
import random
import sys

U = '67e55044-10b1-426f-9247-bb680e5fe0c8'
UUID_GOOD = [U, U.upper(), U.replace('-', ''), U.upper().replace('-', ''), '{' + U + '}', 'urn:uuid:' + U,
             'urn:uuid:' + U.upper(), '{' + U.upper() + '}', '00000000-0000-0000-0000-000000000000',
             'FfFfFfFf-ffff-FFFF-ffff-ffffffffffff']
UUID_BAD = ['', ' ' + U, U + ' ', 'URN:UUID:' + U, '{' + U.replace('-', '') + '}', U[:-1], U + '0',
            U.replace('-', '', 1), U[:8] + U[9:13] + '-' + U[13:], 'g' + U[1:], U[:35] + 'x', 'x' * 36,
            U.replace('-', '_'), '{' + U, U + '}', 'urn:uuid:' + U[:-1], U[:8] + '-' + U[8:],
            U.replace('-', '')[:31], U.replace('-', '') + 'a', '67e55044-10b1-426f-9247bb680e5fe0c8',
            '67e5504410b1-426f-9247-bb680e5fe0c8-', '67e55044-10b1-426f-9247-bb680e5fe0c', 'é' * 16,
            '67e55044-10b1-426f-9247-bb680e5fe0cé', 'urn:uuid:' + U.replace('-', ''), '{}',
            '67e55044--10b1-426f-9247-bb680e5fe0c8', '-' * 36, '{' + U + ']']

# Field kinds: 'str', 'uuid', 'bool', 'u8', 'u16', 'u32', 'u64', ('opt', kind), ('rec', name),
# ('list', kind), 'test', 'duration', 'category'.
RECORDS = {
    'ProvisionTokenPayload': [('token', 'str', True)],
    'ProvisionedDevice': [('customer_name', 'str', True), ('customer_uid', 'uuid', True), ('uid', 'uuid', True),
                          ('sensor_gateway_url', 'str', True)],
    'ProvisionedDeviceApiResponse': [('customer_name', 'str', True), ('customer_uid', 'uuid', True),
                                     ('uid', 'uuid', True)],
    'AutoConfiguredSsid': [('uid', ('opt', 'str'), False), ('ssid', 'str', True), ('hidden', ('opt', 'bool'), False)],
    'IspInfoResponse': [('ip', 'str', True), ('org', 'str', True)],
    'EncryptedStoreEnvelope': [('nonce', 'str', True), ('ciphertext', 'str', True)],
    'ProvisioningPayload': [('customer_uid', 'str', True), ('provision_token', 'str', True),
                            ('sensor_gateway_url', 'str', True), ('dashgroup_uid', ('opt', 'str'), False),
                            ('hierarchy_node_uid', ('opt', 'str'), False)],
    'PreSignedUrl': [('uid', 'str', True), ('url', 'str', True)],
    'PcapUploadResponse': [('url', 'str', True), ('encrypted', ('opt', 'bool'), False)],
    'ProcedureVersion': [('name', 'str', True), ('version', 'str', True)],
    'DevProcedureVersion': [('procedure', 'str', True), ('version', 'str', True)],
    'IcmpPingParams': [],
    'TcpPingParams': [('port', 'u16', True)],
    'VoipMosParams': [('port', 'u16', True)],
    'HttpGetParams': [('secure', 'bool', True), ('port', 'u16', True), ('path', ('opt', 'str'), False),
                      ('validate_status_code', 'bool', True), ('validate_ssl_cert', 'bool', True)],
    'DeviceGatewayConnectivityParams': [('url', 'str', True)],
    'Iperf3Params': [('host', ('opt', 'str'), False), ('protocol', 'str', True), ('direction', 'str', True),
                     ('port_start', 'u16', True), ('port_end', 'u16', True),
                     ('target_bandwidth', ('opt', 'u32'), False), ('window_size_kbyte', 'u32', True),
                     ('test_time_seconds', 'u32', True), ('parallel_streams', 'u8', True)],
    'PathAnalysisConfig': [('timeout', ('opt', 'u32'), False)],
    'CommonParams': [('service_category', 'category', True), ('host', 'str', True),
                     ('path_analysis', ('opt', ('rec', 'PathAnalysisConfig')), False)],
    'ServiceConfig': [('common', ('rec', 'CommonParams'), True), ('tests_for_service', ('list', 'test'), True),
                      ('service_test_interval', ('opt', 'duration'), False),
                      ('service_test_period', ('opt', 'duration'), False)],
    'DeviceConfigGlobalFeatures': [('workstation_zeruz_capture_path_observations', ('opt', 'bool'), False),
                                   ('workstation_zeruz_dangerous_internal_only_windows_path_observation_testing',
                                    ('opt', 'bool'), False),
                                   ('workstation_zeruz_log_level_override', ('opt', 'str'), False),
                                   ('workstation_zeruz_periodic_log_upload_interval', ('opt', 'u32'), False),
                                   ('workstation_zeruz_iperf3', ('opt', 'bool'), False)],
    # The capture keys are folded into the global object; its array form is refused.
    'DeviceConfigGlobal': [('pcapEnabled', ('opt', 'bool'), False), ('pcapMode', ('opt', 'str'), False),
                           ('onDemandPcap', ('opt', 'u64'), False),
                           ('features', ('opt', ('rec', 'DeviceConfigGlobalFeatures')), False),
                           ('config_metadata', ('opt', 'str'), False),
                           ('procedures', ('list', ('rec', 'ProcedureVersion')), True),
                           ('restrictions', ('list', 'restriction'), True), ('test_unmanaged_networks', 'bool', True)],
    'TestConfigBase': [('service', 'str', True), ('service_category', 'str', True),
                       ('service_test_title', ('opt', 'str'), False), ('error_on_status_code', ('opt', 'bool'), False),
                       ('target', 'str', True), ('host', ('opt', 'str'), False), ('path', ('opt', 'str'), False),
                       ('port', ('opt', 'u16'), False), ('protocol', ('opt', 'str'), False),
                       ('direction', ('opt', 'str'), False), ('port_start', ('opt', 'u16'), False),
                       ('port_end', ('opt', 'u16'), False), ('window_size_kbyte', ('opt', 'u32'), False),
                       ('test_time_seconds', ('opt', 'u32'), False), ('target_bandwidth', ('opt', 'u32'), False),
                       ('parallel_streams', ('opt', 'u8'), False), ('size', ('opt', 'u64'), False),
                       ('type', 'str', True), ('path_analysis', ('opt', ('rec', 'PathAnalysisConfig')), False),
                       ('validate_ssl_certificate', ('opt', 'bool'), False),
                       ('limiters', ('opt', ('list', 'limiter')), False)],
    'Procedure': [('script_id', 'str', True), ('script_version', 'str', True), ('arguments', ('opt', 'test'), False),
                  ('service', ('opt', 'str'), False), ('service_title', 'str', True), ('service_category', 'str', True),
                  ('target', 'str', True), ('service_config', ('opt', ('rec', 'ServiceConfig')), False)],
    'DeviceConfigWifiSsid': [('hidden', ('opt', 'bool'), False), ('name', 'str', True),
                             ('name_unicode', ('opt', 'str'), False), ('band', ('opt', 'band'), False),
                             ('secrets', ('opt', 'str'), False), ('security', ('opt', 'str'), False),
                             ('is_unmanaged_network', 'bool', True)],
    'DeviceConfigWifiDns': [('lookup_domain', ('opt', 'str'), False), ('disable_edns', ('opt', 'bool'), False)],
    'DeviceConfigWifiPortalConfigLoginRequest': [('data', ('opt', 'str'), False), ('method', ('opt', 'str'), False),
                                                 ('params', ('opt', 'str'), False), ('url', 'str', True)],
    'DeviceConfigWifiPortalConfig': [('landing_success_text', ('opt', 'str'), False),
                                     ('landing_url', ('opt', 'str'), False),
                                     ('login_request', ('opt', ('rec', 'DeviceConfigWifiPortalConfigLoginRequest')), False),
                                     ('login_success_text', ('opt', 'str'), False),
                                     ('logout_success_text', ('opt', 'str'), False),
                                     ('logout_supported', ('opt', 'bool'), False),
                                     ('mac_address_format', ('opt', 'str'), False), ('ssids', ('list', 'str'), True),
                                     ('type', 'str', True)],
    'DeviceConfigWifiPortal': [('config', ('rec', 'DeviceConfigWifiPortalConfig'), True),
                               ('config_type', ('opt', 'str'), False), ('id', ('opt', 'u64'), False),
                               ('name', 'str', True), ('uid', 'str', True)],
    'DeviceConfigWifi': [('portal', ('opt', ('rec', 'DeviceConfigWifiPortal')), False),
                         ('ssid', ('rec', 'DeviceConfigWifiSsid'), True),
                         ('dns', ('opt', ('rec', 'DeviceConfigWifiDns')), False),
                         ('tests', ('list', ('rec', 'TestConfigBase')), True),
                         ('procedures', ('list', ('rec', 'Procedure')), False),
                         ('anonymise_ssid', 'bool', True), ('prevent_wifi_environment_scanning', 'bool', True),
                         ('prevent_packet_capture', 'bool', True)],
    'DeviceConfigEthernetDetails': [('alias', ('opt', 'str'), False), ('external_connectivity', ('opt', 'bool'), False),
                                    ('secrets', ('opt', 'str'), False), ('security', ('opt', 'str'), False)],
    'DeviceConfigEthernet': [('alias', ('opt', 'str'), False),
                             ('ethernet', ('rec', 'DeviceConfigEthernetDetails'), True),
                             ('tests', ('list', ('rec', 'TestConfigBase')), True)],
    'DeviceConfig': [('global', ('rec', 'DeviceConfigGlobal'), True),
                     ('ethernet', ('keyed', 'DeviceConfigEthernet'), True),
                     ('wifi', ('keyed', 'DeviceConfigWifi'), True)],
    'ApiIssueJsonExtraContext': [(k, ('opt', 'str'), False) for k in (
        'network_key', 'interface_name', 'interface_type', 'ip_address', 'dhcp_server', 'gateway', 'primary_dns',
        'secondary_dns', 'wifi_ssid', 'wifi_channel', 'wifi_frequency', 'wifi_ap_mac', 'wifi_bit_rate',
        'wifi_signal_level', 'wifi_phy_mode', 'mac_address')],
    'ApiIssueTest': [(k, ('opt', 'str'), False) for k in ('host', 'protocol', 'service', 'type')],
    'TestError': [('code', 'str', True), ('command', ('opt', 'str'), False), ('detail', ('opt', 'str'), False),
                  ('message', ('opt', 'str'), False), ('returncode', 'i64', True), ('slug', ('opt', 'str'), False),
                  ('stderr', ('opt', 'str'), False), ('stdout', ('opt', 'str'), False), ('type', ('opt', 'str'), False)],
    'Detail': [('context', ('opt', ('rec', 'ApiIssueJsonExtraContext')), False), ('interface', ('opt', 'str'), False),
               ('interface_type', 'iftype', True), ('ssid', ('opt', 'str'), False),
               ('test', ('rec', 'ApiIssueTest'), True), ('test_error', ('rec', 'TestError'), True)],
    'ApiIssueJsonExtra': [('detail', ('rec', 'Detail'), True), ('service', ('opt', 'str'), False)],
}
OBJECT_ONLY = {'DeviceConfigGlobal'}
LIMITERS_GOOD = ['{"type":"frequency","value":5}', '["period",2]', '{"value":2.5,"type":"period"}', '{"type":"Other","x":1}',
                 '["x"]', '{"type":"frequency","value":-3}', '{"type":"period","value":1e300}', '{"type":"Frequency","value":5}',
                 '{"type":"","value":null}', '["frequency",9223372036854775807]']
LIMITERS_BAD = ['{"type":"frequency"}', '{"type":"frequency","value":2.5}', '{"value":5}', '{"type":1}', '["frequency"]',
                '["x",1]', '"frequency"', 'null', '1', '{"type":"frequency","value":9223372036854775808}',
                '{"type":"period","value":"1"}', '{"type":"frequency","value":1,"value":2}',
                '{"type":"frequency","type":"period","value":1}', '[]', '["period",1,2]', '{"type":"period","value":null}',
                '{"type":"frequency","value":-9223372036854775809}', '[1,2]', '{"type":null}']
RESTRICTIONS_GOOD = ['{"restriction_type":"DO_NOT_UPLOAD_FILES"}', '{"restriction_type":"RUN_ONLY_ADMIN_TASKS","reason":7}',
                     '["DO_NOT_UPLOAD_ISSUES"]', '{"x":[1],"restriction_type":"DO_NOT_UPLOAD_TEST_RESULTS"}']
RESTRICTIONS_BAD = ['"DO_NOT_UPLOAD_FILES"', '{"restriction_type":"DoNotUploadFiles"}', '{"reason":7}',
                    '["RUN_ONLY_ADMIN_TASKS",1]', '[]', '{"restriction_type":1}', 'null', '1', '[1]',
                    '{"restriction_type":"DO_NOT_UPLOAD_FILES","restriction_type":"DO_NOT_UPLOAD_FILES"}',
                    '{"restriction_type":null}', '{}']
BANDS_GOOD = ['"2.4"', '"5"', '"6"', '{"5":null}', '{"2.4" : null}']
BANDS_BAD = ['"2.4GHz"', '5', '2.4', '"Two"', '{"5":1}', '{"5":null,"6":null}', '[]', 'true', '""', '{}', '["5"]', '{"7":null}']
LISTS = {'ProcedureVersionList': 'ProcedureVersion', 'DevProcedureVersionList': 'DevProcedureVersion'}
TEST_KINDS = [('IcmpPing', 'IcmpPingParams'), ('TcpPing', 'TcpPingParams'), ('HttpGet', 'HttpGetParams'),
              ('VoipMos', 'VoipMosParams'), ('DeviceGatewayConnectivity', 'DeviceGatewayConnectivityParams'),
              ('Iperf3', 'Iperf3Params')]

RANGES = {'u8': 255, 'u16': 65535, 'u32': 4294967295, 'u64': 18446744073709551615}
STRINGS = ['"x"', '""', '"with \\"quote\\" and \\\\ and \\n\\t\\r\\u0000"', '"é日本\\u00e9\\ud83d\\ude00"',
           '"\\u0007\\u001b\\u007f\\u0085\\u00ad\\u200b\\u0301"', '"a\'b"', '"https://gw.example.test/p?q=1"']


def good(kind, variant=0):
    """A valid JSON text for a kind; variant picks among several."""
    if kind == 'str':
        return STRINGS[variant % len(STRINGS)]
    if kind == 'uuid':
        return json.dumps(UUID_GOOD[variant % len(UUID_GOOD)])
    if kind == 'bool':
        return ['true', 'false'][variant % 2]
    if kind in RANGES:
        return str([0, 1, 443, RANGES[kind]][variant % 4])
    if kind == 'i64':
        return str([0, -1, 9223372036854775807, -9223372036854775808, 127][variant % 5])
    if kind == 'iftype':
        return ['"ethernet"', '"wifi"', '{"wifi":null}', '{ "ethernet" : null }'][variant % 4]
    if kind == 'limiter':
        return LIMITERS_GOOD[variant % len(LIMITERS_GOOD)]
    if kind == 'restriction':
        return RESTRICTIONS_GOOD[variant % len(RESTRICTIONS_GOOD)]
    if kind == 'band':
        return BANDS_GOOD[variant % len(BANDS_GOOD)]
    if kind == 'category':
        return ['"INTERNAL"', '"EXTERNAL"', '{"EXTERNAL":null}', '{"INTERNAL" : null}'][variant % 4]
    if kind == 'duration':
        return ['{"secs":300,"nanos":0}', '[1,500000000]', '{"nanos":7,"secs":0}', '{"secs":90,"nanos":1000000001}',
                '{"secs":0,"nanos":250000000}', '[0,1500]'][variant % 6]
    if kind == 'test':
        tag, params = TEST_KINDS[variant % len(TEST_KINDS)]
        body = good_object(params, variant)
        return [f'{{"type":"{tag}","content":{body}}}', f'{{"content":{body},"type":"{tag}"}}',
                f'["{tag}",{body}]'][variant % 3]
    if isinstance(kind, tuple):
        if kind[0] == 'opt':
            return 'null' if variant % 3 == 2 else good(kind[1], variant)
        if kind[0] == 'rec':
            return good_object(kind[1], variant)
        if kind[0] == 'list':
            return '[' + ','.join(good(kind[1], variant + i) for i in range(variant % 4)) + ']'
        if kind[0] == 'keyed':
            n = variant % 3
            names = ['"home"', '"office"', '"home"', '"\\u00e9"']
            return '{' + ','.join(f'{names[i]}:{good_object(kind[1], variant + i)}' for i in range(n)) + '}'
    raise ValueError(kind)


def bad(kind):
    """Invalid JSON texts for a kind (wrong kind of value, out of range, unknown names)."""
    common = ['null', 'true', '1', '-1', '1.5', '"s"', '[]', '{}', '[1]', '{"a":1}']
    if kind == 'str':
        return [v for v in common if not v.startswith('"')] + ['"\\ud800"', '"\\x"', '["a"]', '"unterminated']
    if kind == 'uuid':
        return [json.dumps(v) for v in UUID_BAD] + ['1', 'null', '[' + ','.join(['1'] * 16) + ']', '{}', 'true']
    if kind == 'bool':
        return ['"true"', '1', '0', 'null', 'tru', 'True', '[]', '{}', 'nul']
    if kind in RANGES:
        m = RANGES[kind]
        return [str(m + 1), '-1', '-0', '80.0', '4e2', '1e0', '"443"', 'null', 'true', '[]', '18446744073709551616',
                '-9223372036854775809', '01', '1.', '-', '99999999999999999999', str(-m), '0.5']
    if kind == 'i64':
        return ['9223372036854775808', '-9223372036854775809', '1.0', '1e3', '"1"', 'null', 'true', '[]', '-0',
                '18446744073709551616', '{}']
    if kind == 'iftype':
        return ['"Wifi"', '"WIFI"', '""', '1', 'null', 'true', '[]', '["wifi"]', '{"wifi":1}', '{"x":null}',
                '{"wifi":null,"ethernet":null}', '{}', '{"wifi":{}}']
    if kind == 'limiter':
        return LIMITERS_BAD
    if kind == 'restriction':
        return RESTRICTIONS_BAD
    if kind == 'band':
        return BANDS_BAD
    if kind == 'category':
        return ['"Internal"', '"internal"', '"INTERNAL "', '""', '1', 'null', 'true', '[]', '["INTERNAL"]',
                '{"INTERNAL":1}', '{"INTERNAL":null,"EXTERNAL":null}', '{"OTHER":null}', '{}', '{"INTERNAL":{}}']
    if kind == 'duration':
        return ['{"secs":5}', '{"nanos":5}', '{"secs":5,"nanos":0,"unit":"s"}', '{"secs":18446744073709551615,"nanos":1000000000}',
                '{"secs":18446744073709551615,"nanos":999999999}', '[5]', '[]', '[1,2,3]', '"5s"', '5', 'true',
                '{"secs":-1,"nanos":0}', '{"secs":1,"nanos":4294967296}', '{"secs":1,"secs":2,"nanos":0}',
                '{"secs":1.5,"nanos":0}']
    if kind == 'test':
        return ['{}', '{"type":"IcmpPing"}', '{"type":"IcmpPing","content":null}', '{"content":{"port":443}}',
                '{"type":"icmp_ping","content":{}}', '{"type":"tcpping","content":{"port":1}}',
                '{"type":"TcpPing","content":{"port":80},"type":"HttpGet"}', '{"type":"TcpPing","content":{"port":80},"content":1}',
                '{"content":1,"content":2,"type":"TcpPing"}', '{"content":5,"type":"ping"}', '{"content":5,"type":"TcpPing"}',
                '["HttpGet"]', '[]', '[1,{}]', '["Iperf3",{},1]', '"TcpPing"', 'null', '1', 'true',
                '{"content":[443,80],"type":"TcpPing"}', '["TcpPing",[443,80]]', '{"content":[1],"type":"IcmpPing"}',
                '{"content":{"port":70000},"type":"TcpPing"}', '{"type":"TcpPing","content":{"port":70000}}',
                '{"content":{"port":"1"},"type":"VoipMos"}', '{"type":"TcpPing","x":1,"content":{"port":1},"type":"x"}',
                '{"content":{"port":443},"type":"TcpPing","type":"TcpPing"}', '{"Type":"TcpPing","content":{"port":1}}',
                '{"content":{"port":1,"port":2},"type":"TcpPing"}', '{"content":[],"type":"TcpPing"}',
                '{"content":{},"type":"HttpGet"}', '{"content":["x"],"type":"DeviceGatewayConnectivity"}',
                '{"content":{"url":1},"type":"DeviceGatewayConnectivity"}']
    if isinstance(kind, tuple):
        if kind[0] == 'opt':
            return [v for v in bad(kind[1]) if v != 'null'] + ['nul', 'nulx']
        if kind[0] == 'rec':
            return ['1', '"s"', 'true', 'null', '[]'] + [bad_object_example(kind[1])]
        if kind[0] == 'list':
            return ['null', '{}', '1', '"s"', '[' + bad(kind[1])[0] + ']', '[' + good(kind[1]) + ',' + bad(kind[1])[1] + ']',
                    '[' + good(kind[1]) + ',]']
        if kind[0] == 'keyed':
            return ['[]', 'null', '{"a":1}', '{"a":' + good_object(kind[1]) + ',"b":null}', '{"a":' + good_array(kind[1]) + '}',
                    '{"a":' + bad_object_example(kind[1]) + '}', '{1:' + good_object(kind[1]) + '}']
    raise ValueError(kind)


def good_object(name, variant=0):
    fields = RECORDS[name]
    return '{' + ','.join(f'"{f}":{good(k, variant + i)}' for i, (f, k, _) in enumerate(fields)) + '}'


def good_array(name, variant=0):
    return '[' + ','.join(good(k, variant + i) for i, (f, k, _) in enumerate(RECORDS[name])) + ']'


def bad_object_example(name):
    fields = RECORDS[name]
    if not fields:
        return '[1]'
    required = [f for f, _, r in fields if r]
    return '{}' if required else '{"%s":"wrong"}' % fields[0][0]


def record_cases(name):
    fields = RECORDS[name]
    cases = []
    add = lambda desc, doc: cases.append((desc, doc))
    for v in range(8):
        add(f'object-{v}', good_object(name, v))
        add(f'array-{v}', good_array(name, v))
    add('object-reversed', '{' + ','.join(f'"{f}":{good(k)}' for f, k, _ in reversed(fields)) + '}')
    add('object-pretty', '{\n' + ',\n'.join(f'  "{f}" : {good(k)}' for f, k, _ in fields) + '\n}\n')
    add('object-escaped-keys', '{' + ','.join('"' + ''.join(f'\\u{ord(c):04x}' for c in f) + f'":{good(k)}'
                                             for f, k, _ in fields) + '}')
    add('only-optionals', '{' + ','.join(f'"{f}":{good(k)}' for f, k, r in fields if not r) + '}')
    add('optionals-null', '{' + ','.join(f'"{f}":{"null" if not r else good(k)}' for f, k, r in fields) + '}')
    for i, (f, k, r) in enumerate(fields):
        rest = [(g, kk) for j, (g, kk, _) in enumerate(fields) if j != i]
        body = ','.join(f'"{g}":{good(kk)}' for g, kk in rest)
        add(f'missing-{f}', '{' + body + '}')
        add(f'dup-{f}', '{' + (body + ',' if body else '') + f'"{f}":{good(k)},"{f}":{good(k)}' + '}')
        add(f'dup-null-first-{f}', '{' + f'"{f}":null,' + (body + ',' if body else '') + f'"{f}":{good(k)}' + '}')
        add(f'case-{f}', '{' + (body + ',' if body else '') + f'"{f.upper()}":{good(k)}' + '}')
        add(f'early-dup-{f}', '{' + f'"{f}":{good(k)},"{f}":' + '}')
        for n, b in enumerate(bad(k)):
            add(f'bad-{f}-{n}', '{' + ','.join(f'"{g}":{b if j == i else good(kk)}'
                                                for j, (g, kk, _) in enumerate(fields)) + '}')
        if k == 'uuid':
            for n, u in enumerate(UUID_GOOD):
                add(f'uuid-{f}-{n}', '{' + ','.join(f'"{g}":{json.dumps(u) if j == i else good(kk)}'
                                                     for j, (g, kk, _) in enumerate(fields)) + '}')
        # The array form one element short, and with this element wrong.
        arr = [good(kk) for _, kk, _ in fields]
        add(f'array-short-{i}', '[' + ','.join(arr[:i]) + ']')
        arr_bad = list(arr)
        arr_bad[i] = bad(k)[0]
        add(f'array-bad-{f}', '[' + ','.join(arr_bad) + ']')
    add('none-required', '{}')
    add('foreign-members', '{"zz":[{"a":[1,2,{"b":null}]}],' + good_object(name)[1:-1] +
        (',' if fields else '') + '"yy":{"deep":"x"},"":1}')
    add('foreign-deep-200', '{"skip":' + '[' * 200 + ']' * 200 + (',' if fields else '') + good_object(name)[1:] )
    add('foreign-deep-200-objects', '{"skip":' + '{"a":' * 200 + '1' + '}' * 200 + (',' if fields else '') + good_object(name)[1:])
    add('foreign-malformed', '{"skip":[1,2,}' + (',' if fields else '') + good_object(name)[1:])
    add('foreign-bad-string', '{"skip":"\\ud800x"' + (',' if fields else '') + good_object(name)[1:])
    add('array-long', good_array(name)[:-1] + (',' if fields else '') + '1]')
    add('array-trailing-comma', good_array(name)[:-1] + (',' if fields else '') + ']')
    add('object-trailing-comma', good_object(name)[:-1] + (',' if fields else '') + '}')
    add('trailing-whitespace', good_object(name) + ' \n\t\r ')
    add('trailing-chars', good_object(name) + ' x')
    add('trailing-value', good_object(name) + ' {}')
    add('trailing-nul', good_object(name) + '\x00')
    add('leading-whitespace', '\n\n  ' + good_object(name))
    for n, v in enumerate(['null', '1', '-1', '1.5', '"s"', 'true', '']):
        add(f'not-a-record-{n}', v)
    add('empty-array', '[]')
    add('nested-array', '[' + good_array(name) + ']')
    add('missing-colon', '{"' + (fields[0][0] if fields else 'a') + '" 1}')
    add('key-not-string', '{1:2}')
    add('unterminated', good_object(name)[:-1])
    add('truncated-half', good_object(name)[:len(good_object(name)) // 2])
    return cases


def nesting_cases():
    """Nesting counted in what is read: the test list holding buffered contents of given depth."""
    cases = []
    for depth in (125, 126, 127, 128):
        # ServiceConfig (1) > tests_for_service (2) > Test (3) > buffered content (4...)
        inner = '[' * (depth - 3) + ']' * (depth - 3)
        cases.append((f'content-depth-{depth}', '{"common":{"service_category":"INTERNAL","host":"h"},'
                      f'"tests_for_service":[{{"content":{inner},"type":"IcmpPing"}}]}}'))
        foreign = '{"x":' + '[' * depth + ']' * depth + '}'
        cases.append((f'content-foreign-depth-{depth}', '{"common":{"service_category":"INTERNAL","host":"h"},'
                      f'"tests_for_service":[{{"content":{foreign},"type":"IcmpPing"}}]}}'))
    return cases


def mutations(name, rng, count):
    base = [good_object(name, v) for v in range(4)] + [good_array(name, v) for v in range(2)]
    alphabet = '{}[]:,"\\ 0123456789-.etrufalsn'
    out = []
    for i in range(count):
        doc = list(rng.choice(base))
        for _ in range(rng.choice((1, 1, 2))):
            pos = rng.randrange(len(doc))
            op = rng.randrange(3)
            if op == 0:
                doc[pos] = rng.choice(alphabet)
            elif op == 1:
                doc.insert(pos, rng.choice(alphabet))
            elif len(doc) > 1:
                del doc[pos]
        out.append((f'mutate-{i}', ''.join(doc)))
    return out


# The enumerations read on their own: every variant in its text forms, then texts and values that
# are no variant.
def _unit_enum(wires):
    cases = []
    for n, w in enumerate(wires):
        cases += [(f'text-{n}', json.dumps(w)), (f'map-{n}', '{' + json.dumps(w) + ':null}'),
                  (f'pretty-{n}', ' \n ' + json.dumps(w) + ' \n')]
    w = wires[0]
    cases += [('map-value', '{' + json.dumps(w) + ':1}'), ('map-two', '{' + json.dumps(w) + ':null,"x":null}'),
              ('map-empty', '{}'), ('map-unknown', '{"Nope":null}'), ('lower', json.dumps(w.lower() if w.lower() != w else w + 'x')),
              ('padded', json.dumps(w + ' ')), ('empty', '""'), ('escaped', json.dumps(w).replace(w[0], '\\u%04x' % ord(w[0]), 1)),
              ('number', '5'), ('float', '2.4'), ('null', 'null'), ('bool', 'true'), ('array', '[' + json.dumps(w) + ']'),
              ('array-empty', '[]'), ('trailing', json.dumps(w) + ' x'), ('unterminated', json.dumps(w)[:-1]), ('nothing', '')]
    return cases


def _restriction():
    wires = ['DO_NOT_UPLOAD_FILES', 'DO_NOT_UPLOAD_ISSUES', 'DO_NOT_UPLOAD_TEST_RESULTS', 'RUN_ONLY_ADMIN_TASKS']
    cases = []
    for n, w in enumerate(wires):
        cases += [(f'object-{n}', json.dumps({'restriction_type': w})), (f'array-{n}', json.dumps([w]))]
    w = wires[0]
    cases += [('foreign', '{"note":[1,{"a":null}],"restriction_type":"' + w + '","x":true}'),
              ('unknown', '{"restriction_type":"DO_NOT_UPLOAD"}'), ('lower', json.dumps({'restriction_type': w.lower()})),
              ('tag-number', '{"restriction_type":1}'), ('tag-null', '{"restriction_type":null}'),
              ('tag-missing', '{}'), ('tag-dup', '{"restriction_type":"' + w + '","restriction_type":"' + w + '"}'),
              ('text', json.dumps(w)), ('null', 'null'), ('array-empty', '[]'), ('array-long', json.dumps([w, 1])),
              ('array-number', '[1]'), ('trailing-comma', '{"restriction_type":"' + w + '",}'), ('nothing', '')]
    return cases


ENUMS = {
    'ServiceCategory': lambda: _unit_enum(['INTERNAL', 'EXTERNAL']),
    'DeviceConfigWifiBand': lambda: _unit_enum(['2.4', '5', '6']),
    'Restriction': _restriction,
}


def all_cases(name):
    if name in ENUMS:
        return ENUMS[name]()
    if name in LISTS:
        elem = LISTS[name]
        return [('empty', '[]'), ('one', '[' + good_object(elem) + ']'),
                ('two', '[' + good_object(elem, 1) + ',' + good_array(elem, 2) + ']'),
                ('second-bad', '[' + good_object(elem) + ',{"version":"1"}]'), ('object', good_object(elem)),
                ('null', 'null'), ('trailing-comma', '[' + good_object(elem) + ',]'),
                ('other-record', '[' + good_object(LISTS['DevProcedureVersionList' if elem == 'ProcedureVersion'
                                                          else 'ProcedureVersionList']) + ']')]
    if name == 'Test':
        cases = []
        for v in range(len(TEST_KINDS) * 3):
            cases.append((f'good-{v}', good('test', v)))
        cases += [(f'bad-{n}', b) for n, b in enumerate(bad('test'))]
        # A tag that is no string: read as a plain enumeration (one-member object with null accepted).
        cases += [(f'tagvalue-{n}', b) for n, b in enumerate([
            '{"type":1,"content":{}}', '{"type":null,"content":{}}', '{"type":["TcpPing"],"content":{}}',
            '{"type":{"TcpPing":1},"content":{"port":1}}', '{"type":{"TcpPing":null,"x":null},"content":{"port":1}}',
            '{"type":{"IcmpPing":null},"content":{}}', '{"content":{"port":2},"type":{"TcpPing":null}}',
            '{"type":{"Nope":null},"content":{}}', '{"type":true,"content":{}}'])]
        cases += [('icmp-extra', '{"type":"IcmpPing","content":{"count":5}}'), ('icmp-array', '{"type":"IcmpPing","content":[]}'),
                  ('foreign', '{"note":1,"type":"TcpPing","x":[true],"content":{"port":80},"y":null}'),
                  ('http-array', '["HttpGet",{"secure":true,"port":443,"path":null,"validate_status_code":true,"validate_ssl_cert":false}]'),
                  ('buffered-short', '{"content":[true],"type":"HttpGet"}'), ('buffered-long', '{"content":[1,2],"type":"TcpPing"}'),
                  ('buffered-icmp-long', '{"content":[1],"type":"IcmpPing"}'),
                  ('buffered-iperf', '{"content":' + good_object('Iperf3Params', 1) + ',"type":"Iperf3"}'),
                  ('buffered-iperf-array', '{"content":' + good_array('Iperf3Params', 2) + ',"type":"Iperf3"}'),
                  ('buffered-iperf-bad', '{"content":{"protocol":"tcp","direction":"up","port_start":1,"port_end":2,'
                   '"window_size_kbyte":1,"test_time_seconds":1,"parallel_streams":256},"type":"Iperf3"}'),
                  ('buffered-float', '{"content":{"port":1.0},"type":"TcpPing"}'),
                  ('buffered-neg', '{"content":{"port":-5},"type":"TcpPing"}'),
                  ('buffered-big', '{"content":{"port":18446744073709551616},"type":"TcpPing"}'),
                  ('buffered-dup', '{"content":{"port":1,"port":1},"type":"TcpPing"}'),
                  ('buffered-str-escape', '{"content":{"url":"a\\nb\\u00e9"},"type":"DeviceGatewayConnectivity"}'),
                  ('buffered-path-null-dup', '{"content":{"path":null,"path":"x"},"type":"HttpGet"}'),
                  ('buffered-missing', '{"content":{"secure":true},"type":"HttpGet"}'),
                  ('buffered-wrong', '{"content":"x","type":"HttpGet"}'), ('buffered-null', '{"content":null,"type":"TcpPing"}'),
                  ('buffered-bool', '{"content":true,"type":"IcmpPing"}'),
                  ('tag-after-content-dup', '{"content":{"port":1},"type":"TcpPing","content":{}}'),
                  ('pretty', '{\n  "type": "TcpPing",\n  "content": {\n    "port": 99999\n  }\n}')]
        return cases
    cases = record_cases(name)
    if name == 'ServiceConfig':
        cases += nesting_cases()
        cases += [('array-form-nulls', '[["INTERNAL", "h", null], [], null, null]'), ('array-form-short', '[["INTERNAL", "h", null], []]')]
    return cases


def main():
    if len(sys.argv) < 2:
        print('usage: json_records_corpus.py OUTDIR [RECORD...]', file=sys.stderr)
        return 2
    outdir = sys.argv[1]
    names = sys.argv[2:] or list(RECORDS) + list(LISTS) + ['Test'] + list(ENUMS)
    rng = random.Random(7301)
    total = 0
    for name in names:
        d = os.path.join(outdir, name)
        os.makedirs(d, exist_ok=True)
        for f in os.listdir(d):
            os.remove(os.path.join(d, f))
        cases = all_cases(name)
        if name in RECORDS and RECORDS[name]:
            cases += mutations(name, rng, 40)
        for i, (desc, doc) in enumerate(cases):
            with open(os.path.join(d, f'{i:04d}-{desc}.json'), 'wb') as f:
                f.write(doc.encode('utf-8'))
        total += len(cases)
    print(f'json_records_corpus: wrote {total} documents to {outdir}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
