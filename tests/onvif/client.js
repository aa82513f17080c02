// Drives one ONVIF device of the server with the npm onvif client and prints one line per
// step: "<step> ok <summary>" or "<step> error <message>". Every SOAP answer the client
// receives is written to the output folder as <number>-<step>.xml.
//
// node client.js <host> <port> <path> <user> <password> <wrong password> <output folder>

'use strict';

const fs = require('fs');
const path = require('path');
const { Cam } = require('onvif');

const [host, port, devicePath, user, password, wrongPassword, outFolder] = process.argv.slice(2);
let answers = 0;

function camera(pass) {
	const cam = new Cam({
		hostname: host,
		port: Number(port),
		path: devicePath,
		username: user,
		password: pass,
		autoconnect: false,
		preserveAddress: true,
		timeout: 10000
	});
	cam.on('rawResponse', (xml, status) => {
		answers += 1;
		fs.writeFileSync(path.join(outFolder, `${String(answers).padStart(2, '0')}-${cam.step}.xml`), xml);
		cam.lastStatus = status;
	});
	return cam;
}

function call(cam, step, method, ...args) {
	cam.step = step;
	return new Promise((resolve) => {
		cam[method](...args, (err, value) => {
			if (err) {
				console.log(`${step} error ${cam.lastStatus} ${err.message}`);
			} else {
				console.log(`${step} ok ${JSON.stringify(value)}`);
			}
			resolve(!err);
		});
	});
}

async function main() {
	const cam = camera(password);
	await call(cam, 'GetSystemDateAndTime', 'getSystemDateAndTime');
	await call(cam, 'GetDeviceInformation', 'getDeviceInformation');
	await call(cam, 'GetCapabilities', 'getCapabilities');
	await call(cam, 'GetServices', 'getServices', true);
	await call(cam, 'GetScopes', 'getScopes');

	const intruder = camera(wrongPassword);
	await call(intruder, 'WrongPasswordGetSystemDateAndTime', 'getSystemDateAndTime');
	await call(intruder, 'WrongPasswordGetDeviceInformation', 'getDeviceInformation');
	await call(intruder, 'WrongPasswordGetScopes', 'getScopes');
}

main().catch((e) => {
	console.log(`client error ${e && e.stack}`);
	process.exit(1);
});
