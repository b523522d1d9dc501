// Validates a bill of materials with the CycloneDX library's own strict
// JSON validator (the schema of CycloneDX 1.5, no property beyond it).
// Prints "valid", or the schema's errors and exits 1.
//
//   node validate.js BOM.json
const fs = require('fs');
const { Validation } = require('@cyclonedx/cyclonedx-library');

// The format version the release writes.
const validator = new Validation.JsonStrictValidator('1.5');
validator.validate(fs.readFileSync(process.argv[2], 'utf8')).then(
  (errors) => {
    if (errors === null) {
      console.log('valid');
    } else {
      console.log(JSON.stringify(errors, null, 2));
      process.exitCode = 1;
    }
  },
  (error) => {
    console.error(error.message);
    process.exitCode = 2;
  });
