// Validates a bill of materials with the CycloneDX library's own strict
// JSON validator (the schema of CycloneDX 1.5, no property beyond it), and
// each purl in it with the purl library the CycloneDX library uses: it
// must read back as the very same text, its canonical form.
// Prints "valid", or what is wrong and exits 1.
//
//   node validate.js BOM.json
const fs = require('fs');
const { Validation } = require('@cyclonedx/cyclonedx-library');
const { PackageURL } = require('packageurl-js');

const text = fs.readFileSync(process.argv[2], 'utf8');
const noncanonical = JSON.parse(text).components
  .filter((c) => c.purl !== undefined)
  .map((c) => [c.purl, PackageURL.fromString(c.purl).toString()])
  .filter(([purl, canonical]) => purl !== canonical)
  .map(([purl, canonical]) => `purl ${purl} is not canonical: ${canonical}`);

// The format version the release writes.
const validator = new Validation.JsonStrictValidator('1.5');
validator.validate(text).then(
  (errors) => {
    if (errors === null && noncanonical.length === 0) {
      console.log('valid');
    } else {
      if (errors !== null) console.log(JSON.stringify(errors, null, 2));
      noncanonical.forEach((line) => console.log(line));
      process.exitCode = 1;
    }
  },
  (error) => {
    console.error(error.message);
    process.exitCode = 2;
  });
