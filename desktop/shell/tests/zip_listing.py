"""Lists a ZIP archive with Python's zipfile as JSON: one object per entry, in archive order, with
its name, compression method, date_time and content (hex)."""
import json
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print(json.dumps([
        {"name": i.filename, "method": i.compress_type, "date_time": list(i.date_time), "data": z.read(i).hex()}
        for i in z.infolist()
    ]))
