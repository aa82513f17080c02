// Drives one ONVIF device of the server with the npm onvif client and prints one line per
// step: "<step> ok <summary>" or "<step> error <message>". Every SOAP answer the client
// receives is written to the output folder as <number>-<step>.xml.
//
// node client.js <host> <port> <path> <user> <password> <wrong password> <output folder> [media]
//
// With "media" the client works on the device's media profiles instead: it lists them, makes
// one, puts the video encoder configuration "0" in and takes it out again, deletes it, changes
// the encoder "0" and asks for the stream address of profile "0" over UDP and over RTSP (TCP).

'use strict';

const fs = require('fs');
const path = require('path');
const { Cam } = require('onvif');

const [host, port, devicePath, user, password, wrongPassword, outFolder, mode] = process.argv.slice(2);
const MEDIA_NS = 'http://www.onvif.org/ver10/media/wsdl';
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
		// A sanitizer build on a busy machine may take many seconds to answer a request; the
		// test around the client bounds the whole run.
		timeout: 60000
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

// A media operation the library has no method for, sent through its own SOAP request.
function raw(cam, step, operation, content) {
	cam.step = step;
	return new Promise((resolve) => {
		cam._request({
			service: 'media',
			body: cam._envelopeHeader() + `<${operation} xmlns="${MEDIA_NS}">${content}</${operation}>` +
				cam._envelopeFooter()
		}, (err, data) => {
			if (err) {
				console.log(`${step} error ${cam.lastStatus} ${err.message}`);
			} else {
				console.log(`${step} ok ${JSON.stringify(data)}`);
			}
			resolve(!err);
		});
	});
}

// The step's value as the library hands it over.
function callValue(cam, step, method, ...args) {
	cam.step = step;
	return new Promise((resolve) => {
		cam[method](...args, (err, value) => {
			if (err) {
				console.log(`${step} error ${cam.lastStatus} ${err.message}`);
				resolve(null);
			} else {
				console.log(`${step} ok ${JSON.stringify(value)}`);
				resolve(value === undefined ? null : value);
			}
		});
	});
}

async function media() {
	const cam = camera(password);
	await call(cam, 'GetCapabilities', 'getCapabilities');
	await call(cam, 'GetProfiles', 'getProfiles');
	await raw(cam, 'GetProfile', 'GetProfile', '<ProfileToken>0</ProfileToken>');
	await call(cam, 'GetVideoEncoderConfigurations', 'getVideoEncoderConfigurations');

	const created = await callValue(cam, 'CreateProfile', 'createProfile', { name: 'Mobile' });
	const token = created && created.$ ? created.$.token : 'none';
	console.log(`CreatedToken ${token}`);
	await call(cam, 'AddVideoEncoderConfiguration', 'addVideoEncoderConfiguration',
		{ profileToken: token, configurationToken: '0' });
	await raw(cam, 'GetCreatedProfile', 'GetProfile', `<ProfileToken>${token}</ProfileToken>`);
	await raw(cam, 'RemoveVideoEncoderConfiguration', 'RemoveVideoEncoderConfiguration',
		`<ProfileToken>${token}</ProfileToken>`);
	await raw(cam, 'GetEmptiedProfile', 'GetProfile', `<ProfileToken>${token}</ProfileToken>`);
	await call(cam, 'DeleteProfile', 'deleteProfile', token);
	await call(cam, 'GetProfilesAfterDelete', 'getProfiles');
	await raw(cam, 'GetDeletedProfile', 'GetProfile', `<ProfileToken>${token}</ProfileToken>`);

	const uriUdp = await callValue(cam, 'GetStreamUriUdp', 'getStreamUri', { protocol: 'UDP', profileToken: '0' });
	console.log(`StreamUriUdp ${uriUdp ? uriUdp.uri : 'none'}`);
	const uriTcp = await callValue(cam, 'GetStreamUriTcp', 'getStreamUri', { protocol: 'RTSP', profileToken: '0' });
	console.log(`StreamUriTcp ${uriTcp ? uriTcp.uri : 'none'}`);

	await call(cam, 'SetVideoEncoderConfiguration', 'setVideoEncoderConfiguration', {
		token: '0',
		name: 'Gate encoder',
		resolution: { width: 160, height: 120 },
		rateControl: { frameRateLimit: 10, encodingInterval: 1, bitrateLimit: 96 }
	});
	const changed = await callValue(cam, 'GetStreamUriAfterSet', 'getStreamUri', { protocol: 'RTSP', profileToken: '0' });
	console.log(`StreamUriAfterSet ${changed ? changed.uri : 'none'}`);
}

async function device() {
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

(mode === 'media' ? media() : device()).catch((e) => {
	console.log(`client error ${e && e.stack}`);
	process.exit(1);
});
